// The console dialogue against the lighthouse_console stand-in: the bytes and their order,
// tools that end early, say nothing, flood their output or leave children behind, the bound
// and the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "platform/process.h"
#include "tests/support/fake_lighthouse_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::DialogueResult;
using testsupport::kLighthouseSerial;

std::ptrdiff_t OpenDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
}

class ConsoleDialogueTest : public ::testing::Test {
  protected:
    platform::ConsoleDialogue Dialogue(std::chrono::milliseconds timeout = 20s) {
        platform::ConsoleDialogue d;
        d.argv = {fake.tool().string()};
        d.library_path = {(dir.path() / "SteamVR" / "bin" / "linux64").string()};
        d.lines = {std::string("serial ") + kLighthouseSerial, "downloadconfig got.json"};
        d.timeout = timeout;
        return d;
    }
    static std::chrono::milliseconds Timed(const std::function<void()>& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::FakeLighthouseConsole fake{dir.path() / "SteamVR"};
};

TEST_F(ConsoleDialogueTest, WritesTheLinesWaitsForTheAnswerThenExitsWithSteamVRsLibraries) {
    // The banner comes only after the first command: "exit" must wait for it.
    fake.SetModes({"late-banner"});
    EXPECT_EQ(platform::RunConsoleDialogue(Dialogue()), DialogueResult::Completed);
    EXPECT_EQ(fake.Violations(), "");
    EXPECT_EQ(fake.Stdin(1), "serial LHR-0A1B2C3D\r\ndownloadconfig got.json\r\nexit\r\n");
    EXPECT_EQ(testsupport::ReadText("got.json"), testsupport::kLighthouseConfig);
    const std::string log = fake.RunLog(1);
    EXPECT_NE(log.find("cwd: " + dir.path().string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ld_library_path: " + (dir.path() / "SteamVR/bin/linux64").string()), std::string::npos) << log;
    EXPECT_NE(log.find("ld_preload: unset"), std::string::npos) << log;
}

TEST_F(ConsoleDialogueTest, TheStandInCatchesWrongLineEndsAndOrder) {
    // What a careless utility would send; each breach is written down by the stand-in.
    const struct {
        const char* input;
        const char* breach;
    } rows[] = {
        {"serial LHR-0A1B2C3D\ndownloadconfig a.json\nexit\n", "line not ended by \\r\\n"},
        {"downloadconfig a.json\r\nexit\r\n", "no serial before the command"},
        {"serial LHR-0A1B2C3D\r\nexit\r\n", "exit before a command"},
        {"serial LHR-0A1B2C3D\r\ndownloadconfig a.json\r\nuploadconfig a.json\r\nexit\r\n", "a second command"},
        {"serial LHR-0A1B2C3D\r\ndownloadconfig a.json\r\n", "input ended before exit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const std::string before = fake.Violations();
        const std::string script = "printf '%s' \"$0\" | \"$1\"";
        platform::RunCaptured({"sh", "-c", script, row.input, fake.tool().string()}, 10s);
        EXPECT_NE(fake.Violations().substr(before.size()).find(row.breach), std::string::npos) << fake.Violations();
    }
    testsupport::WriteText(fake.tool().string() + ".d/log/violations", "");
}

TEST_F(ConsoleDialogueTest, ToolsThatMisbehaveEndWithinTheBound) {
    const struct {
        const char* mode;
        std::chrono::milliseconds timeout;
        DialogueResult expected;
    } rows[] = {
        {"exit-early", 20s, DialogueResult::Failed},
        {"silent", 300ms, DialogueResult::TimedOut},
        // Drained all along: 4 MiB of chatter do not block the tool.
        {"flood", 20s, DialogueResult::Completed},
        {"flood-forever", 300ms, DialogueResult::TimedOut},
    };
    const auto before = OpenDescriptors();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        fake.SetModes({row.mode});
        DialogueResult result{};
        const auto took = Timed([&] { result = platform::RunConsoleDialogue(Dialogue(row.timeout)); });
        EXPECT_EQ(result, row.expected);
        EXPECT_LT(took, row.timeout + 3s);
    }
    // Every pipe end and the tool's exit event closed, whatever the outcome.
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(fake.Violations(), "");
}

TEST_F(ConsoleDialogueTest, RefusesWhatItCannotStartOrWrite) {
    const auto before = OpenDescriptors();
    platform::ConsoleDialogue missing = Dialogue();
    missing.argv = {(dir.path() / "no-such-tool").string()};
    EXPECT_EQ(platform::RunConsoleDialogue(missing), DialogueResult::NotStarted);

    // A line break inside a line would be read as a command of its own.
    platform::ConsoleDialogue injected = Dialogue();
    injected.lines.back() = "uploadconfig \"a\nexit\r\nuploadconfig b.json\"";
    EXPECT_EQ(platform::RunConsoleDialogue(injected), DialogueResult::NotStarted);
    EXPECT_EQ(fake.Runs(), 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ConsoleDialogueTest, AStopEndsTheToolAtOnce) {
    fake.SetModes({"silent"});
    platform::StopEvent stop;
    platform::ConsoleDialogue d = Dialogue(120s);
    d.stop = &stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.Raise();
    });
    DialogueResult result{};
    const auto took = Timed([&] { result = platform::RunConsoleDialogue(d); });
    stopper.join();
    EXPECT_EQ(result, DialogueResult::Stopped);
    EXPECT_LT(took, 5s);
}

TEST_F(ConsoleDialogueTest, WhatTheToolLeavesBehindEndsWithIt) {
    // The child keeps the output open: waiting for its end of file would never end.
    fake.SetModes({"linger"});
    DialogueResult result{};
    const auto took = Timed([&] { result = platform::RunConsoleDialogue(Dialogue()); });
    EXPECT_EQ(result, DialogueResult::Completed);
    EXPECT_LT(took, 10s);
    const int child = fake.LingerPid(1);
    ASSERT_GT(child, 0);
    // Gone, or a zombie waiting for its new parent to reap it.
    std::string stat;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        stat = testsupport::ReadText("/proc/" + std::to_string(child) + "/stat");
        const auto state_at = stat.rfind(')');
        return stat.empty() || (state_at != std::string::npos && stat.substr(state_at + 2, 1) == "Z");
    })) << stat;
}

}  // namespace
