#pragma once
// The program log, "utility.log": one line per event, "MM-DD HH:MM:SS | message".
// Log() returns a line object that holds the log's lock until the end of the statement,
// so lines of different threads never interleave; every line is flushed.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

class LogLine {
  public:
    LogLine(std::ostream& stream, std::recursive_mutex& mutex);
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine();

    template <class T>
    LogLine& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    // Wide texts are written as UTF-8.
    LogLine& operator<<(const std::u16string& text);
    LogLine& operator<<(const char16_t* text);
    LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&));

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::ostream& stream_;
};

class ProgramLog {
  public:
    // Opens (truncating) the file; a failed open leaves the log failing quietly.
    void Open(const std::filesystem::path& path);
    void Close();
    LogLine Line();
    void Flush();

  private:
    std::recursive_mutex mutex_;  // recursive: a message expression may itself log
    std::ofstream file_;
};

extern ProgramLog LogFile;

// A line of the program log, prefixed with the local time.
LogLine Log();
