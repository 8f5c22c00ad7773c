#include "core/log.h"

#include <algorithm>
#include <ctime>

#include "core/utf.h"
#include "platform/clock.h"

LogLine::LogLine(ProgramLog& log) : log_(log) {
    // "%X" of the C locale, spelled out so that no locale can change the prefix.
    char prefix[80];
    const std::tm now = platform::LocalTime(std::time(nullptr));
    const size_t n = std::strftime(prefix, sizeof prefix, "%m-%d %H:%M:%S", &now);
    text_.write(prefix, static_cast<std::streamsize>(n));
    text_ << " | ";
}

LogLine::~LogLine() {
    std::string line = std::move(text_).str();
    if (line.back() != '\n') line += '\n';
    log_.Write(line);
}

LogLine& LogLine::operator<<(const std::u16string& text) {
    text_ << ToUtf8(text);
    return *this;
}

LogLine& LogLine::operator<<(const char16_t* text) { return *this << std::u16string(text ? text : u""); }

LogLine& LogLine::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(text_);
    return *this;
}

void ProgramLog::Open(const std::filesystem::path& path, bool keep) {
    std::lock_guard lock(mutex_);
    file_.Open(path, !keep);
    for (const std::string& line : held_) file_.Write(line);
    held_.clear();
    holding_ = false;
}

void ProgramLog::Close() {
    std::lock_guard lock(mutex_);
    file_.Close();
}

void ProgramLog::Hold() {
    std::lock_guard lock(mutex_);
    holding_ = !file_.IsOpen();
}

void ProgramLog::Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (holding_) {
        if (held_.size() < kMaxHeldLines) held_.push_back(line);
        return;
    }
    file_.Write(line);
}

LogLine Log() { return LogFile.Line(); }

std::string LogExcerpt(std::string_view text, std::size_t full_size) {
    const std::size_t whole = std::max(full_size, text.size());
    const std::size_t kept = Utf8PrefixLength(text, kLogExcerptBytes);
    std::string excerpt(text.substr(0, kept));
    if (kept < whole) excerpt += "... (" + std::to_string(whole) + " bytes in all)";
    return excerpt;
}
