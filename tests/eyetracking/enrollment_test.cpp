// The enrollment launcher against the fake enrollment tool: the tool's exact arguments, eye
// tracking off while it runs and back afterwards, a tool that another program's lock refuses,
// a missing or unstartable tool, and shutdown while the tool still runs.
#include "eyetracking/enrollment.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "platform/process_table.h"
#include "tests/support/fake_enroll_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::FakeEnrollTool;
using testsupport::WaitFor;

class EnrollmentTest : public ::testing::Test {
  protected:
    // GetText is used in this language when comparing messages. The log file is opened so that
    // LogText can read what the launcher wrote. The message box is swapped for a collector so that
    // messages can be checked instead of shown.
    void SetUp() override {
        SetLanguage(1);
        std::filesystem::create_directories(dir.path() / "app");
        std::filesystem::create_directories(dir.path() / "run");
        // A runtime folder is its user's alone, else it is not used.
        std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
        // This points the runtime folder at the owner-only directory made just above, inside the
        // temporary directory.
        env.Set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
        LogFile.Open(dir.file("utility.log"));
        // The real services are kept aside here and put back in TearDown.
        saved = enrollment_services;
        enrollment_services.message_box = [this](const std::string& text) { messages.push_back(text); };
        state.settings_file = dir.file("orlune_settings.json");
        state.et_user_token = "tok-123";
        state.active_locale = 1;
    }
    void TearDown() override {
        // Enrollment waiters run on other threads and may still write state, log, or use the
        // message box. They must be joined before the services are restored and the log is closed.
        JoinEnrollmentWaiters();
        enrollment_services = saved;
        LogFile.Close();
    }

    std::filesystem::path ToolPath() const { return dir.path() / "app" / kEnrollmentTool; }
    bool EtEnabled() const {
        // A waiter thread writes et_enabled, so reads take state.guard.
        std::lock_guard lock(state.guard);
        return state.et_enabled;
    }
    std::string LogText() const { return testsupport::ReadText(dir.file("utility.log")); }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // The comma expression creates the app folder before ScopedChdir enters it. dir is declared
    // first, so its path already exists at that point.
    testsupport::ScopedChdir in_app{(std::filesystem::create_directories(dir.path() / "app"), dir.path() / "app")};
    EnrollmentServices saved;
    std::vector<std::string> messages;
    UI_Run_State state;
};

TEST(EnrollmentArguments, LocaleAndToken) {
    struct Case {
        std::string token;
        int locale;
        std::vector<std::string> args;
    } cases[] = {
        {"abc", 0, {"--token", "abc", "--locale", "0", "--xr-mode", "on"}},
        {"abc", 1, {"--token", "abc", "--locale", "0", "--xr-mode", "on"}},
        {"abc", 2, {"--token", "abc", "--locale", "1", "--xr-mode", "on"}},
        {"abc", 3, {"--token", "abc", "--locale", "2", "--xr-mode", "on"}},
        {"abc", 9, {"--token", "abc", "--locale", "3", "--xr-mode", "on"}},
        // An empty token is still its own argument, so "--locale" never becomes the token.
        {"", 1, {"--token", "", "--locale", "0", "--xr-mode", "on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(EnrollmentArguments(c.token, c.locale), c.args);
    }
}

TEST_F(EnrollmentTest, ToolGetsTheTokenWholeAndEyeTrackingReturnsWhenItEnds) {
    FakeEnrollTool tool(ToolPath());
    // Spaces, quotes, $( ) and ; would split or run a command if a shell parsed the arguments. The
    // tool must receive the whole string as one argument.
    const std::string token = "a b \"quoted\" 'single' $(touch injected) ; x";
    state.et_user_token = token;
    state.active_locale = 2;
    state.et_enabled = true;
    // The model list filter is expected to stay at 2 while the tool runs and to be reset to 0 once
    // it ends.
    state.model_list_filter = 2;

    LaunchEnrollment(state);
    ASSERT_TRUE(tool.WaitStarted());
    EXPECT_EQ(tool.Args(), (std::vector<std::string>{"--token", token, "--locale", "1", "--xr-mode", "on"}));
    EXPECT_TRUE(messages.empty());
    {
        std::lock_guard lock(state.guard);
        EXPECT_FALSE(state.et_enabled);  // the tool has the cameras
        EXPECT_TRUE(state.model_training);
        // The start time allows five seconds of slack between the launch and this check.
        EXPECT_GE(state.training_start, NowSeconds() - 5);
        EXPECT_EQ(state.model_list_filter, 2);
    }
    EXPECT_NE(LogText().find("Enrollment launched successfully"), std::string::npos);

    // After the tool quits, a waiter turns eye tracking back on and clears the filter. This
    // happens asynchronously, so the test polls.
    tool.Quit();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(state.guard);
        return state.et_enabled && state.model_list_filter == 0;
    }));
    // Restoring the state after enrollment writes no settings file.
    EXPECT_FALSE(std::filesystem::exists(state.settings_file));  // nothing is saved
    // The working directory is app, so a shell running the token's command substitution would have
    // created this file there.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "injected"));  // no shell saw the token
}

// Eye tracking is only restored if it was on before the launch. The filter is still reset.
TEST_F(EnrollmentTest, EyeTrackingThatWasOffStaysOff) {
    FakeEnrollTool tool(ToolPath());
    state.et_enabled = false;
    state.model_list_filter = 1;
    LaunchEnrollment(state);
    ASSERT_TRUE(tool.WaitStarted());
    tool.Quit();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(state.guard);
        return state.model_list_filter == 0;
    }));
    EXPECT_FALSE(EtEnabled());
}

TEST_F(EnrollmentTest, AnotherRunningEyeTrackingProgramRefusesTheLaunchAndLeavesEyeTrackingOn) {
    // Another program of the maker holds the lock: a second process, started on its own.
    FakeEnrollTool holder(dir.path() / "other" / "GazeEnroll");
    // The holder runs as its own process from a different folder. Its presence alone must stop the
    // launch, and GetText(31) is shown.
    platform::ChildProcess other;
    ASSERT_TRUE(other.Start((dir.path() / "other" / "GazeEnroll").string(), (dir.path() / "other").string()));
    ASSERT_TRUE(holder.WaitStarted());

    FakeEnrollTool tool(ToolPath());
    state.et_enabled = true;
    LaunchEnrollment(state);
    // A refused launch changes nothing: eye tracking stays on, training is not marked, and the
    // tool never starts.
    EXPECT_EQ(messages, std::vector<std::string>{GetText(31)});
    EXPECT_TRUE(EtEnabled());
    EXPECT_FALSE(state.model_training);
    EXPECT_FALSE(tool.Started());

    // Once the other program has ended, the launch goes ahead.
    holder.Quit();
    // The test waits for the other process to exit before relaunching, because until then the
    // launch would be refused again.
    ASSERT_TRUE(other.WaitForExit(std::chrono::milliseconds(5000)));
    messages.clear();
    LaunchEnrollment(state);
    EXPECT_TRUE(tool.WaitStarted());
    EXPECT_TRUE(messages.empty());
}

TEST_F(EnrollmentTest, MissingToolIsReportedAndChangesNothing) {
    struct Case {
        const char* name;
        bool folder_in_its_place;
    } cases[] = {{"absent", false}, {"a folder where the tool should be", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // Clearing the eyetracking folder removes whatever the previous case left at the tool
        // path.
        std::filesystem::remove_all(dir.path() / "app" / "eyetracking");
        // A directory at the tool's path must count as missing, just like no file at all.
        if (c.folder_in_its_place) std::filesystem::create_directories(ToolPath());
        state.et_enabled = true;
        LaunchEnrollment(state);
        // Both cases show GetText(17) once and leave eye tracking and training untouched.
        EXPECT_EQ(messages, std::vector<std::string>{GetText(17)});
        EXPECT_TRUE(EtEnabled());
        EXPECT_FALSE(state.model_training);
    }
}

TEST_F(EnrollmentTest, ToolThatCannotStartIsLoggedAndEyeTrackingReturns) {
    // The file exists, so it is not reported as missing. The start fails instead, which is only
    // logged, and no message box appears.
    testsupport::WriteText(ToolPath(), "not a program");  // no execute permission, even for root
    state.et_enabled = true;
    LaunchEnrollment(state);
    EXPECT_TRUE(messages.empty());
    // The log line carries the error number after the text.
    EXPECT_NE(LogText().find("Failed to launch enrollment: 13"), std::string::npos);
    // Eye tracking was switched back on because the tool never ran.
    EXPECT_TRUE(EtEnabled());
    EXPECT_FALSE(state.model_training);
}

TEST_F(EnrollmentTest, ShutdownEndsTheWaitAndLeavesTheToolRunning) {
    FakeEnrollTool tool(ToolPath());
    state.et_enabled = true;
    LaunchEnrollment(state);
    ASSERT_TRUE(tool.WaitStarted());

    // JoinEnrollmentWaiters returns without waiting for the child, so shutdown never blocks on the
    // tool.
    JoinEnrollmentWaiters();  // returns although the tool still runs
    platform::ProcessHandle handle;
    ASSERT_TRUE(handle.Open(tool.Pid()));
    // A zero timeout only polls, and it must report that the tool is still running.
    EXPECT_FALSE(handle.WaitForExit(std::chrono::milliseconds(0)));
    EXPECT_FALSE(EtEnabled());  // the tool still has the cameras

    tool.Quit();
    EXPECT_TRUE(handle.WaitForExit(std::chrono::milliseconds(5000)));
    // Once the waiter has been joined, nothing restores eye tracking when the tool exits, so it
    // stays off.
    EXPECT_FALSE(EtEnabled());  // nobody waits for it any more
}

}  // namespace
