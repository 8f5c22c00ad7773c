#pragma once
// The program log, "utility.log": one line per event, "MM-DD HH:MM:SS | message".
// Log() returns a line object that gathers the message and writes it, line end included,
// with one append when the statement ends: lines of different threads never interleave,
// a line ends itself whether or not the caller ended it, and every line is on disk at once.
// The message is written through LogEscaped: what it carries from outside stays in its line.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

class ProgramLog;

class LogLine {
  public:
    explicit LogLine(ProgramLog& log);
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine();

    template <class T>
    LogLine& operator<<(const T& value) {
        text_ << value;
        return *this;
    }
    // Wide texts are written as UTF-8.
    LogLine& operator<<(const std::u16string& text);
    LogLine& operator<<(const char16_t* text);
    LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&));

  private:
    ProgramLog& log_;
    std::ostringstream text_;
    std::size_t prefix_size_ = 0;
};

class ProgramLog {
  public:
    // Opens the file for appending, emptying it first unless keep is set. Lines held until
    // then are written first. A failed open leaves the log failing quietly (each line tries).
    void Open(const std::filesystem::path& path, bool keep = false);
    void Close();
    // Until the next Open, lines are kept in memory rather than dropped: the program holds
    // its first lines until it knows whether it may empty the previous run's log.
    void Hold();
    LogLine Line() { return LogLine(*this); }
    void Flush() {}  // every line is written when it ends

  private:
    friend class LogLine;
    void Write(const std::string& line);

    static constexpr std::size_t kMaxHeldLines = 256;
    std::mutex mutex_;
    platform::AppendFile file_;
    bool holding_ = false;
    std::vector<std::string> held_;
};

extern ProgramLog LogFile;

// A line of the program log, prefixed with the local time.
LogLine Log();

// Text made fit for one log line, as every line is written: control characters (line breaks,
// terminal escapes, C1 controls, Unicode line separators and direction overrides) and bytes
// that are no UTF-8 become escapes such as \n, \x1b or \u202e, and a backslash is doubled,
// so that what another program, a server or a device said can neither add a line of its own
// nor drive the terminal that shows the log.
std::string LogEscaped(std::string_view text);
// The same added to the end of out (which allocates nothing while out has the room).
void AppendLogEscaped(std::string& out, std::string_view text);

// What another program or server said, fit for a log line: at most the first kLogExcerptBytes,
// cut at a character boundary, with the whole size noted when anything is left out. full_size:
// the size of the whole when only its start is at hand (0: text is the whole).
constexpr std::size_t kLogExcerptBytes = 4096;
std::string LogExcerpt(std::string_view text, std::size_t full_size = 0);
