#include "core/log.h"

#include <ctime>

#include "core/utf.h"
#include "platform/clock.h"

LogLine::LogLine(std::ostream& stream, std::recursive_mutex& mutex) : lock_(mutex), stream_(stream) {
    // A failed line (or a failed open) must not silence the lines after it.
    stream_.clear();
    // "%X" of the C locale, spelled out so that no locale can change the prefix.
    char prefix[80];
    const std::tm now = platform::LocalTime(std::time(nullptr));
    const size_t n = std::strftime(prefix, sizeof prefix, "%m-%d %H:%M:%S", &now);
    stream_.write(prefix, static_cast<std::streamsize>(n));
    stream_ << " | ";
}

LogLine::~LogLine() { stream_.flush(); }

LogLine& LogLine::operator<<(const std::u16string& text) {
    stream_ << ToUtf8(text);
    return *this;
}

LogLine& LogLine::operator<<(const char16_t* text) { return *this << std::u16string(text ? text : u""); }

LogLine& LogLine::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(stream_);
    return *this;
}

void ProgramLog::Open(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) file_.close();
    file_.clear();
    file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
}

void ProgramLog::Close() {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) file_.close();
}

LogLine ProgramLog::Line() { return LogLine(file_, mutex_); }

void ProgramLog::Flush() {
    std::lock_guard lock(mutex_);
    file_.flush();
}

LogLine Log() { return LogFile.Line(); }
