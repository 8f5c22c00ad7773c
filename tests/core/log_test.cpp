#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::TempDir;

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
    testsupport::WriteText(dir.file("utility.log"), "old run\n");
    ProgramLog log;
    log.Open(dir.file("utility.log"));
    log.Line() << "new" << std::endl;
    const auto lines = Lines(ReadText(dir.file("utility.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| new"), std::string::npos);
}

TEST(ProgramLog, UnopenableLogFailsQuietly) {
    TempDir dir;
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
    log.Line() << "outer " << describe() << std::endl;
    EXPECT_EQ(Lines(ReadText(dir.file("utility.log"))).size(), 2u);
}

}  // namespace
