/*
 * LogLine collects one message in a string stream behind a local-time prefix. When it is
 * destroyed, it escapes the message part and hands the whole line to its ProgramLog. ProgramLog
 * serializes writes with one mutex. After Hold, while no file is open, it buffers lines up to
 * kMaxHeldLines; Open then writes them out and ends holding.
 */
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
    // Counts the " | " separator too, so the destructor skips exactly the prefix. Should strftime
    // produce nothing, the prefix is just " | ".
    prefix_size_ = n + 3;
}

LogLine::~LogLine() {
    std::string line = std::move(text_).str();
    // The prefix is ours; the message may carry outside text. One line end is the caller's.
    std::string_view message(line);
    message.remove_prefix(prefix_size_);
    // Only one final line end is dropped; any others are escaped. For example, "a\nb\n" is logged
    // as a\nb with the backslash spelled out.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string escaped = line.substr(0, prefix_size_) + LogEscaped(message);
    escaped += '\n';
    log_.Write(escaped);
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
    // Held lines go to the file under the same lock that ends holding, so no later line can land
    // before them.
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
    // Holding starts only while no file is open; with a file already open, Hold turns holding off.
    holding_ = !file_.IsOpen();
}

void ProgramLog::Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (holding_) {
        // Once the buffer is full, further lines are dropped without notice.
        if (held_.size() < kMaxHeldLines) held_.push_back(line);
        return;
    }
    file_.Write(line);
}

LogLine Log() { return LogFile.Line(); }

namespace {

// C0 and C1 controls, DEL, the line and paragraph separators, and the bidirectional marks,
// embeddings, overrides and isolates.
bool EscapedCodePoint(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// The code point of a well-formed sequence of that length.
char32_t DecodeUtf8(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes and 0x0F for three. For é
    // (C3 A9): 0x03 << 6 | 0x29 gives 0xE9.
    char32_t c = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    return c;
}

}  // namespace

std::string LogEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendLogEscaped(out, text);
    return out;
}

void AppendLogEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {  // a byte that begins no character
            const auto byte = static_cast<unsigned char>(text[at++]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            continue;
        }
        const char32_t c = DecodeUtf8(text, at, length);
        if (c == '\\') {
            out += "\\\\";
        } else if (!EscapedCodePoint(c)) {
            out.append(text, at, length);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
        }
        at += length;
    }
}

// full_size lets a caller report the size of text that was cut before this call; whole takes the
// larger of the two. The kept prefix is kLogExcerptBytes as measured by Utf8PrefixLength, and a
// note of the full size follows only when something was left out.
std::string LogExcerpt(std::string_view text, std::size_t full_size) {
    const std::size_t whole = std::max(full_size, text.size());
    const std::size_t kept = Utf8PrefixLength(text, kLogExcerptBytes);
    std::string excerpt(text.substr(0, kept));
    if (kept < whole) excerpt += "... (" + std::to_string(whole) + " bytes in all)";
    return excerpt;
}
