/*
 * Tests the runtime log: the "MM-DD HH:MM:SS | text" layout shared by LogLine and the fatal-signal
 * writer, truncation by ResetLog, silence while FileDialogOpen is set or the log path can't be
 * opened, whole lines under concurrent writers, the NowMs clock, and how SehGuard and the SEH
 * logger turn exceptions and signals into results and a limited number of log lines. Each test
 * that writes uses an ettest::WorkDir so kRuntimeLogFile starts fresh, and LogTexts is compared
 * with the bare texts that were passed to LogLine.
 */
#include "eyetracking/runtime_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/utils.h"
#include "platform/fatal_signal.h"
#include "platform/paths.h"
#include "tests/eyetracking/test_helpers.h"

namespace {

using namespace eyetracking;
using ettest::LogTexts;

// tm_mon counts from zero, so 2 prints as month 03, and every field is zero-padded to two digits.
TEST(RuntimeLog, LineFormatIsMonthDayTimeBarText) {
    std::tm t{};
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(FormatLogLine(t, "RunLoop started."), "03-07 09:05:03 | RunLoop started.");

    char line[200];
    const long long when = 1772874303;  // 2026-03-07 09:05:03 UTC
    // Writes into the caller's buffer and returns the byte count: code 11 prints as 0xb, and
    // address 0x1234 is padded to 16 hex digits, with the line ending in a newline.
    const std::size_t n =
        platform::FormatFatalSignalLine(line, sizeof line, when, "SEH exception: ", 11, 0x1234);
    EXPECT_EQ(std::string(line, n), "03-07 09:05:03 | SEH exception: 0xb at 0x0000000000001234\n");
}

// While FileDialogOpen is true, ResetLog and LogLine both do nothing, so the first reset keeps
// "one" and "two" and "lost" is dropped; only the second reset empties the file.
TEST(RuntimeLog, ResetTruncatesAndTheDialogSilencesEverything) {
    ettest::WorkDir work;
    LogLine("one");
    LogLine("two");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"one", "two"}));
    FileDialogOpen = true;
    ResetLog();
    LogLine("lost");
    FileDialogOpen = false;
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"one", "two"}));
    ResetLog();
    EXPECT_TRUE(LogTexts().empty());
}

TEST(RuntimeLog, UnwritableLogIsSilent) {
    ettest::WorkDir work;
    // Opening the log path fails when it is a folder, and neither ResetLog nor LogLine may throw
    // or replace that folder.
    std::filesystem::create_directory(kRuntimeLogFile);  // a folder where the file should be
    ResetLog();
    LogLine("lost");
    EXPECT_TRUE(std::filesystem::is_directory(kRuntimeLogFile));
}

// 4 writers times 200 lines gives 800; every parsed line must start with "writer ", so no line was
// split or merged with another.
TEST(RuntimeLog, ConcurrentWritersNeverMixLines) {
    ettest::WorkDir work;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < 200; ++i)
                LogLine("writer " + std::to_string(w) + " line " + std::to_string(i));
        });
    for (auto& t : writers) t.join();
    const auto texts = LogTexts();
    ASSERT_EQ(texts.size(), 800u);
    for (const auto& t : texts) EXPECT_EQ(t.rfind("writer ", 0), 0u) << t;
}

// NowMs counts from a start point early in the process, so the first reading is under a second; it
// must then grow by at least the 5 ms slept.
TEST(RuntimeLog, NowMsStartsNearZeroAndGrows) {
    const double first = NowMs();
    EXPECT_LT(first, 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(NowMs() - first, 5.0);
}

// Whatever is thrown, std::exception or int, the result is false and the flag is set; a normal
// return gives true and clears it, and a null flag pointer is accepted.
TEST(SehGuard, EveryExceptionBecomesFalseWithTheFlag) {
    bool fault = true;
    int result = 0;
    EXPECT_TRUE(SehGuard(&fault, [&] { result = 7; }));
    EXPECT_FALSE(fault);
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(SehGuard(&fault, [] { throw std::runtime_error("x"); }));
    EXPECT_TRUE(fault);
    EXPECT_FALSE(SehGuard(&fault, [] { throw 42; }));
    EXPECT_TRUE(fault);
    EXPECT_FALSE(SehGuard(nullptr, [] { throw 42; }));
}

// The count is process-wide; ctest runs each test in a process of its own.
TEST(SehLogger, TwoLinesPerProcessThenTheSummaryThenSilence) {
    ettest::WorkDir work;
    // Exceptions caught before RegisterSehLogger are neither logged nor counted.
    for (int i = 0; i < 2; ++i) SehGuard(nullptr, [] { throw 1; });  // not registered: not counted
    RegisterSehLogger();
    // Of these three, the first two give full lines and the third gives only the suppression line;
    // the exception after re-registering adds nothing because the count is kept.
    for (int i = 0; i < 3; ++i) SehGuard(nullptr, [] { throw std::runtime_error("x"); });
    UnregisterSehLogger();
    RegisterSehLogger();  // a restart of the runtime keeps the count
    SehGuard(nullptr, [] { throw 4; });
    UnregisterSehLogger();
    const auto texts = LogTexts();
    ASSERT_EQ(texts.size(), 3u);
    const std::string first =
        "SEH exception: 0xe06d7363 (C++ exception from dependency; may be handled internally) at 0x";
    EXPECT_EQ(texts[0].rfind(first, 0), 0u);
    // After "0x" the address takes exactly 16 hex digits, as in the fatal-signal line.
    EXPECT_EQ(texts[0].size(), first.size() + 16);
    EXPECT_EQ(texts[1].rfind(first, 0), 0u);
    EXPECT_EQ(texts[2], "SEH: further 0xe06d7363 (C++ exception) messages suppressed to avoid log flood.");
}

TEST(SehLoggerDeathTest, FatalSignalWritesItsLineThenTheProcessDies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test again in a new process: both must find one folder,
    // and no other build's copy of this test (another checkout on the machine) may share it.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orlune-fatal-signal-test-" +
                      std::to_string(std::hash<std::string>{}(platform::ExecutablePath().string())));
    std::filesystem::create_directories(dir);
    std::vector<std::string> texts;
    {
        testsupport::ScopedChdir chdir(dir);
        std::filesystem::remove(kRuntimeLogFile);
        // The predicate accepts any exit status and "" matches any stderr: only the log line
        // written before the child dies is checked.
        EXPECT_EXIT(
            {
                RegisterSehLogger();
                std::raise(SIGBUS);
            },
            [](int) { return true; }, "");
        // Only the parent reaches this point, and it reads the log that the child wrote in the
        // shared folder.
        texts = LogTexts();
    }
    std::filesystem::remove_all(dir);  // only this process gets here: the other one died
    ASSERT_EQ(texts.size(), 1u);
    // The single line carries the raised signal's code in hex.
    EXPECT_EQ(texts[0].rfind("SEH exception: 0x7 at 0x", 0), 0u) << texts[0];
}

}  // namespace
