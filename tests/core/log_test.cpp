/*
 * Checks ProgramLog and the LogEscaped and LogExcerpt helpers. Each ProgramLog test opens a log in
 * a fresh TempDir and writes messages through Line(). It then reads the file back with ReadText
 * and splits it with Lines. Each message must appear as exactly one line, led by a two-digit
 * date-and-time stamp and " | ". Open empties the file unless asked to keep it, and Hold before
 * Open keeps lines until the file opens.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::TempDir;

// Splits on '\n' with getline, so a final line break adds no empty element and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ProgramLog, LinesCarryTheTimePrefixAndAreFlushed) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    log.Line() << "Headset found: " << 42 << std::endl;
    // Visible through another descriptor before the log is closed.
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d \| Headset found: 42)")))
        << lines[0];
}

TEST(ProgramLog, OpeningTruncates) {
    TempDir dir;
    // Content from an earlier run must be gone after Open, leaving only the new line.
    testsupport::WriteText(dir.file("utility.log"), "old run\n");
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    log.Line() << "new" << std::endl;
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| new"), std::string::npos);
}

// Read back line by line: a message whose caller forgot the line end still is a line of its
// own, and one that was ended is not ended twice.
TEST(ProgramLog, EveryLineEndsItself) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    // Two inserts with no line end still form a single message, which becomes its own line once
    // the next Line() starts.
    log.Line() << "Loading image: "
               << "images/en.png";
    log.Line() << "Failed to load gif";
    log.Line() << "ended" << std::endl;
    log.Line() << "ended by hand\n";
    std::ifstream in(dir.file("utility.log"));
    std::vector<std::string> messages;
    const std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d \| (.*))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        // ASSERT stops at the first line without the stamp, so a broken line is reported once.
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        messages.push_back(m[1]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Loading image: images/en.png", "Failed to load gif",
                                                  "ended", "ended by hand"}));
}

// A new start empties the log while the instance it takes over from still writes: the old
// instance's later lines land after the new ones, never at its old offset over NUL bytes.
TEST(ProgramLog, AnOlderWriterAppendsAfterATruncation) {
    TempDir dir;
    ProgramLog old_instance, new_instance;
    old_instance.Open(dir.file("utility.log"));
    // Twenty long lines move the old writer far into the file. Writing at that offset after the
    // truncation would leave a gap of NUL bytes, which the check on text.find('\0') catches.
    for (int i = 0; i < 20; ++i) old_instance.Line() << "old instance, a long line of its earlier life " << i;
    new_instance.Open(dir.file("utility.log"));
    new_instance.Line() << "new start";
    old_instance.Line() << "old instance shutting down";
    const std::string text = ReadText(dir.file("utility.log"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const auto lines = Lines(text);
    // Only two lines may remain: the old instance's earlier lines went with the truncation.
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find("| new start"), std::string::npos);
    EXPECT_NE(lines[1].find("| old instance shutting down"), std::string::npos);
}

// Held lines reach the file when it opens; kept, the previous content stays before them.
TEST(ProgramLog, HeldLinesAreWrittenAtOpen) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        TempDir dir;
        testsupport::WriteText(dir.file("utility.log"), "previous run\n");
        ProgramLog log;
        log.Hold();
        log.Line() << "Command line arguments parsed token!";
        // A held line must not touch the file before Open, which still shows the previous run
        // only.
        EXPECT_EQ(ReadText(dir.file("utility.log")), "previous run\n");
        log.Open(dir.file("utility.log"), keep);
        log.Line() << "after";
        const auto lines = Lines(ReadText(dir.file("utility.log")));
        // With keep, the file holds the previous run, the held line and "after", which makes 3
        // lines; without it, only the last two.
        ASSERT_EQ(lines.size(), keep ? 3u : 2u);
        EXPECT_EQ(lines[0] == "previous run", keep);
        EXPECT_NE(lines[lines.size() - 2].find("| Command line arguments parsed token!"), std::string::npos);
        EXPECT_NE(lines.back().find("| after"), std::string::npos);
    }
}

TEST(ProgramLog, UnopenableLogFailsQuietly) {
    TempDir dir;
    // A directory at the log's path makes the file impossible to open. The writes that follow must
    // neither throw nor disturb the directory.
    std::filesystem::create_directory(dir.file("utility.log"));  // a folder where the file should be
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    for (int i = 0; i < 3; ++i) log.Line() << "lost " << i << std::endl;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("utility.log")));
}

TEST(ProgramLog, WideTextIsWrittenAsUtf8) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    // A UTF-16 literal and a std::u16string are both converted into UTF-8 in the file.
    log.Line() << u"あ path " << std::u16string(u"カメラ") << std::endl;
    log.Line() << "next" << std::endl;
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("| あ path カメラ"), std::string::npos);
}

TEST(ProgramLog, ConcurrentLinesStayWhole) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.Line() << "thread " << t << " line " << i << " end" << std::endl;
        });
    for (auto& th : threads) th.join();
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    // 8 threads times 500 lines must give exactly 4000 lines. Each must match the whole pattern,
    // so no two messages are interleaved within a line.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d \| thread \d line \d+ end)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(ProgramLog, NestedLogInAMessageDoesNotDeadlock) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    auto describe = [&log] {
        log.Line() << "inner" << std::endl;
        return 7;
    };
    // Since C++17 the operands of << are evaluated left to right. The outer Line() is therefore
    // already under way when describe() writes the inner line, and both must finish as two lines.
    log.Line() << "outer " << describe() << std::endl;
    EXPECT_EQ(Lines(ReadText(dir.file("utility.log"))).size(), 2u);
}

TEST(LogEscaped, LeavesTextAndEscapesWhatCouldBreakALineOrDriveATerminal) {
    const struct {
        const char* what;
        std::string text, escaped;
    } cases[] = {
        {"plain", "Not Found (404): ok", "Not Found (404): ok"},
        {"empty", "", ""},
        {"UTF-8 kept", "モデル é €", "モデル é €"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell and NUL", std::string("\x07x\0y", 4), "\\x07x\\x00y"},
        {"delete", "a\x7f", "a\\x7f"},
        {"C1 control (CSI) as UTF-8", "a\xC2\x9B" "2J", "a\\u009b2J"},
        {"next line", "a\xC2\x85" "b", "a\\u0085b"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        {"direction override", "\xE2\x80\xAE" "cba", "\\u202ecba"},
        {"direction isolate", "\xE2\x81\xA6" "x", "\\u2066x"},
        {"a lone byte that is no UTF-8", "a\x9B" "b\xFF", "a\\x9bb\\xff"},
        {"a cut character", "a\xE3\x83", "a\\xe3\\x83"},
        {"backslash doubled, so escapes read back one way", "C:\\x\\n", "C:\\\\x\\\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LogEscaped(c.text), c.escaped);
    }
}

TEST(ProgramLog, EveryMessageIsOneLineWhateverItHolds) {
    TempDir dir;
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    log.Line() << "said: " << std::string("two\nlines\x1b[2J") << std::endl;
    log.Line() << "ends in its own line break\n";
    log.Line() << "plain";
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex prefix(R"(\d\d-\d\d \d\d:\d\d:\d\d \| .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
    // substr(17) skips the 17-character prefix "dd-dd dd:dd:dd | ". The embedded line feed and
    // terminal escape come back escaped within the line.
    EXPECT_EQ(lines[0].substr(17), "said: two\\nlines\\x1b[2J");
    // A message's own trailing line break ends the line instead of being escaped as \n.
    EXPECT_EQ(lines[1].substr(17), "ends in its own line break");
    EXPECT_EQ(lines[2].substr(17), "plain");
}

TEST(LogExcerpt, KeepsTheStartWholeCharactersAndTheFullSize) {
    const std::string four_k(kLogExcerptBytes, 'a');
    // A two-byte character that would straddle the limit is left out whole.
    const std::string straddling = std::string(kLogExcerptBytes - 1, 'a') + "\xC3\xA9tail";
    // full_size 0 means the text is whole: 4096 a's plus "b" report 4097 bytes. A nonzero
    // full_size is reported instead, for example 30 << 20 as 31457280, so even a short text gets
    // the suffix. When full_size equals the text's length, no suffix is added.
    const struct {
        const char* what;
        std::string text;
        std::size_t full_size;
        std::string expected;
    } cases[] = {
        {"short", "Not Found", 0, "Not Found"},
        {"empty", "", 0, ""},
        {"exactly the limit", four_k, 0, four_k},
        {"one byte over", four_k + "b", 0, four_k + "... (4097 bytes in all)"},
        {"character at the limit", straddling, 0,
         std::string(kLogExcerptBytes - 1, 'a') + "... (" + std::to_string(straddling.size()) + " bytes in all)"},
        {"only the start at hand", "start", 30u << 20, "start... (31457280 bytes in all)"},
        {"the whole at hand", "start", 5, "start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's description is attached through SCOPED_TRACE, so a failing comparison names
        // the case.
        EXPECT_EQ(LogExcerpt(c.text, c.full_size), c.expected);
    }
}

}  // namespace
