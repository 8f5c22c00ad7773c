/*
 * Tests the shared helpers: JSON file reading with retries, JSON writing, running a program with
 * its output captured, float formatting, path splitting, the file dialog hook and URL opening.
 * RunHiddenCapture is given small shell scripts that the fixture writes into a temporary folder
 * and marks executable. Each test therefore controls what the child prints, how long it runs and
 * what it inherits. Several tests change process-wide state (locale, environment variables, the
 * dialog provider) and restore it.
 */
#include "core/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Elapsed time in whole milliseconds, measured on the steady clock so that changes to the wall
// clock do not skew the bounds.
milliseconds Since(steady_clock::time_point start) {
    return duration_cast<milliseconds>(steady_clock::now() - start);
}

// With 3 attempts on a missing file the reader waits twice, about 200 ms in all. The 180 ms floor
// leaves slack for timer rounding.
TEST(ReadJsonFile, RetriesAHundredMillisecondsApart) {
    TempDir dir;
    auto start = steady_clock::now();
    EXPECT_TRUE(ReadJsonFile(dir.file("never.json"), 3).is_null());
    EXPECT_GE(Since(start).count(), 180);  // two waits, none after the last attempt
    EXPECT_LT(Since(start).count(), 800);

    start = steady_clock::now();
    // Zero attempts read nothing, so both the reader and the waiter must return almost at once.
    EXPECT_TRUE(ReadJsonFile(dir.file("never.json"), 0).is_null());
    EXPECT_FALSE(WaitForJsonFile(dir.file("never.json"), 0));
    EXPECT_LT(Since(start).count(), 50);
}

// An empty file fails to parse, so the reader gives null and the waiter reports failure, while
// "{}" parses to an object.
TEST(ReadJsonFile, ValuesAndParseFailures) {
    TempDir dir;
    WriteText(dir.file("empty_object.json"), "{}");
    WriteText(dir.file("empty.json"), "");
    WriteText(dir.file("null.json"), "null");
    EXPECT_TRUE(ReadJsonFile(dir.file("empty_object.json"), 1).is_object());
    EXPECT_TRUE(ReadJsonFile(dir.file("empty.json"), 1).is_null());
    EXPECT_FALSE(WaitForJsonFile(dir.file("empty.json"), 1));
    // "null" is a valid document: the wait succeeds although the value is null.
    EXPECT_TRUE(WaitForJsonFile(dir.file("null.json"), 1));
    // A folder where the file was (replaced after the caller looked) is a failed read, no throw.
    std::filesystem::create_directory(dir.file("a_folder.json"));
    EXPECT_TRUE(ReadJsonFile(dir.file("a_folder.json"), 1).is_null());
    EXPECT_FALSE(WaitForJsonFile(dir.file("a_folder.json"), 1));
}

// The first attempt sees a truncated document and fails to parse. The writer completes the file
// after 150 ms, well within ten attempts 100 ms apart, so a later retry gets the whole value.
TEST(ReadJsonFile, WaitsForAFileAnotherProgramIsStillWriting) {
    TempDir dir;
    const std::string path = dir.file("lighthouse_config.json");
    WriteText(path, R"({"device": {"serial": "LH)");  // half written
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(150));
        WriteText(path, R"({"device": {"serial": "LHR-1"}})");
    });
    const Json j = ReadJsonFile(path, 10);
    writer.join();
    EXPECT_EQ(j["device"]["serial"].string_value(), "LHR-1");
}

// The expected text fixes the dump format: ": " after keys, ", " between members and no trailing
// newline.
TEST(WriteJsonFile, WritesTheCompactDumpAndReportsFailure) {
    TempDir dir;
    const std::string path = dir.file("steamvr.vrsettings");
    ASSERT_TRUE(WriteJsonFile(path, Json::object{{"steamvr", Json::object{{"supersampleScale", 1.5}}}}));
    EXPECT_EQ(ReadText(path), R"({"steamvr": {"supersampleScale": 1.5}})");
    // A missing parent folder and a path that is a directory both give false instead of an
    // exception.
    EXPECT_FALSE(WriteJsonFile(dir.file("missing/folder/x.json"), Json::object{}));
    std::filesystem::create_directory(dir.file("a_folder"));
    EXPECT_FALSE(WriteJsonFile(dir.file("a_folder"), Json::object{}));
}

// The file it replaces had mode 0640, and it must still have 0640 after the write.
TEST(WriteJsonFile, KeepsTheModeOfAFileItReplaces) {
    TempDir dir;
    const std::string path = dir.file("steamvr.vrsettings");
    WriteText(path, "{}");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(WriteJsonFile(path, Json::object{{"a", 1}}));
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

class HiddenCapture : public ::testing::Test {
  protected:
    TempDir dir;
    // Writes the body after a /bin/sh line, makes the file executable and returns the path to run.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir.file(name);
        WriteText(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

// Stdout and stderr share one stream in the order they were written. The text is appended to
// output, keeping what was there, while the return value holds only this run's text.
TEST_F(HiddenCapture, CapturesStdoutAndStderr) {
    const std::string tool = Script("tool", "echo out; echo err >&2; printf 'last'\n");
    std::string output = "before|";
    ProcessInformation pi;
    const std::string result = RunHiddenCapture({tool}, output, pi);
    EXPECT_EQ(result, "out\nerr\nlast");
    EXPECT_EQ(output, "before|out\nerr\nlast");
    EXPECT_EQ(pi.exit_code, 0);
}

TEST_F(HiddenCapture, ArgumentsReachTheProgramUnchanged) {
    const std::string tool = Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    std::string output;
    ProcessInformation pi;
    // Each argument contains shell syntax. Getting them back verbatim shows that no shell reparses
    // the argument list.
    RunHiddenCapture({tool, "/opt/Steam Library/$HOME", "a'b\"c", ";ls", "`id`"}, output, pi);
    EXPECT_EQ(output, "[/opt/Steam Library/$HOME][a'b\"c][;ls][`id`]");
}

TEST_F(HiddenCapture, MissingProgramGivesNothing) {
    std::string output = "unchanged";
    ProcessInformation pi;
    // A program that cannot start, or an empty argument list, returns empty and leaves output
    // untouched.
    EXPECT_EQ(RunHiddenCapture({dir.file("no-such-tool")}, output, pi), "");
    EXPECT_EQ(output, "unchanged");
    EXPECT_EQ(RunHiddenCapture({}, output, pi), "");
}

// 1 MiB is far more than a pipe holds, so the caller must drain it while the child runs, or both
// would block.
TEST_F(HiddenCapture, LargeOutputIsDrainedWithoutDeadlock) {
    const std::string tool = Script("big", "head -c 1048576 /dev/zero | tr '\\0' 'x'\n");
    std::string output;
    ProcessInformation pi;
    RunHiddenCapture({tool}, output, pi);
    EXPECT_EQ(output.size(), 1048576u);
}

// The child prints its LD_LIBRARY_PATH, then about 3 MB. Only 4096 bytes are kept, yet reading
// goes on to the end so the child exits with 0. The given library folder must lead the variable.
TEST_F(HiddenCapture, OutputPastTheLimitIsDroppedAndTheLibraryPathGoesFirst) {
    const std::string tool = Script("flood", "echo \"[$LD_LIBRARY_PATH]\"; head -c 3000000 /dev/zero | tr '\\0' 'x'\n");
    platform::CaptureOptions options;
    options.max_output = 4096;
    options.library_path = {"/opt/SteamVR/bin/linux64"};
    std::string output;
    ProcessInformation pi;
    RunHiddenCapture({tool}, output, pi, options);
    EXPECT_TRUE(pi.started);
    EXPECT_EQ(pi.exit_code, 0) << "the program was drained to its end";
    EXPECT_EQ(output.size(), 4096u);
    EXPECT_EQ(output.rfind("[/opt/SteamVR/bin/linux64", 0), 0u) << output.substr(0, 80);
}

// The background sleep inherits the pipe, so waiting for the end of output alone would take 30 s.
// The call returns once the script exits, and the later waitpid shows the script was reaped
// already.
TEST_F(HiddenCapture, ReturnsWhenTheProgramEndsEvenIfAChildHoldsThePipe) {
    const std::string tool = Script("bg", "sleep 30 &\necho done\n");
    std::string output;
    ProcessInformation pi;
    const auto start = steady_clock::now();
    RunHiddenCapture({tool}, output, pi);
    EXPECT_LT(Since(start).count(), 5000);
    EXPECT_EQ(output, "done\n");
    EXPECT_NE(::waitpid(pi.pid, nullptr, WNOHANG), pi.pid) << "the child was reaped already";
}

// Because of exec, sleep is the child itself, so ending the child at 300 ms ends the whole run.
// Output printed before the limit is kept.
TEST_F(HiddenCapture, HangingProgramIsStoppedAtTheTimeBound) {
    const std::string tool = Script("hang", "echo started; exec sleep 30\n");
    std::string output;
    ProcessInformation pi;
    const auto start = steady_clock::now();
    RunHiddenCapture({tool}, output, pi, milliseconds(300));
    EXPECT_LT(Since(start).count(), 5000);
    EXPECT_TRUE(pi.timed_out);
    EXPECT_EQ(output, "started\n");
}

// LD_PRELOAD is emptied for the run and then restored. The size bound fails if any extra
// descriptor or any preload text appears.
TEST_F(HiddenCapture, ChildInheritsNoDescriptorsAndNoPreload) {
    const std::string tool =
        Script("fds", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo \"[$LD_PRELOAD]\"\n");
    std::string output;
    ProcessInformation pi;
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string saved = preload ? preload : "";
    ::setenv("LD_PRELOAD", "", 1);
    RunHiddenCapture({tool}, output, pi);
    if (preload)
        ::setenv("LD_PRELOAD", saved.c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(output.substr(0, 6), "0 1 2 ");
    EXPECT_LE(output.size(), std::string("0 1 2 3 []\n").size());
}

// The value is rounded to the given decimals, then trailing zeros and a bare decimal point are
// dropped.
TEST(FormatFloat, TrimsTrailingZeros) {
    struct Case {
        float value;
        int decimals;
        const char* expected;
    } cases[] = {
        {0.8f, 2, "0.8"}, {1.0f, 1, "1"},   {100.0f, 0, "100"},   {0.5f, 2, "0.5"},
        {2.0f, 2, "2"},   {10.0f, 0, "10"}, {0.125f, 3, "0.125"}, {-0.25f, 2, "-0.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value, c.decimals), c.expected);
    // Under a locale that writes decimals with a comma, the output must still use '.'. The locale
    // is reset before the assertion, and this part is skipped where that locale is not installed.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        const std::string text = FormatFloat(0.5f, 2);
        std::setlocale(LC_ALL, "C");
        EXPECT_EQ(text, "0.5");
    }
}

// Splits on '/', keeping empty fields before and between separators but not a trailing one. Empty
// input gives no fields.
TEST(SplitString, LineReadingRules) {
    using V = std::vector<std::string>;
    struct Case {
        const char* in;
        V out;
    } cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a//b/", V{"a", "", "b"}},
        {"/a", V{"", "a"}},
        {"x/2025-01-15_10-30-00/m.model", V{"x", "2025-01-15_10-30-00", "m.model"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitString(c.in), c.out) << c.in;
}

// With no provider the dialog returns empty. With one, FileDialogOpen is true only during the
// provider call, and the filters reach the provider unchanged.
TEST(OpenFileDialog, EmptyWithoutAWindowAndFlaggedWhileOpen) {
    EXPECT_EQ(OpenFileDialog({{"Config", "*.json"}}), "");
    bool open_during_dialog = false;
    std::vector<FileFilter> seen;
    SetFileDialogProvider([&](const std::vector<FileFilter>& filters) {
        open_during_dialog = FileDialogOpen;
        seen = filters;
        return std::string("/tmp/chosen.json");
    });
    EXPECT_EQ(OpenFileDialog({{"Config", "*.json"}}), "/tmp/chosen.json");
    SetFileDialogProvider(nullptr);
    EXPECT_TRUE(open_during_dialog);
    EXPECT_FALSE(FileDialogOpen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].patterns, "*.json");
}

// A fake xdg-open placed first on PATH records its first argument. The quotes, ampersand and
// question mark must arrive as one unchanged argument.
TEST(OpenUrl, HandsTheUrlToXdgOpen) {
    TempDir dir;
    const std::string record = dir.file("opened.txt");
    WriteText(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + "'\n");
    ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
    OpenUrl("https://example.com/a?b=c&d='e'");
    ::setenv("PATH", saved_path.c_str(), 1);
    // The launch does not wait for the browser: give the detached program a moment.
    for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    // The shell creates the record file before printf fills it, so the extra pause lets the write
    // finish.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ReadText(record), "https://example.com/a?b=c&d='e'");
}

}  // namespace
