// The program's start-up: its font build, its boxes, what killed runs left behind, and an end
// during it (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/instance.h"
#include "tests/support/processes.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::DeadProcessId;
using testsupport::Program;
using testsupport::ProgramAsUser;

// A termination signal ends the program also while a start-up message box is open: the box
// closes and the program shuts down in order.
TEST_F(Program, TerminationEndsTheProgramWhileAMessageBoxIsOpen) {
    testsupport::X11Probe x(session->display());
    {
        platform::InstanceLock holder(runtime / "com_vantorell_hmd_utility.lock");
        ASSERT_TRUE(holder.TryAcquire());
        auto second = Start({}, "second");
        ASSERT_NE(WaitForErrorBox(x, *second), 0u) << ReadText(root.path() / "second.out");
        second->Signal(SIGTERM);
        ExpectCleanExit(*second, "second");
    }
    // The frame loop's box for a settings file that does not read.
    testsupport::WriteText(SettingsPath(), "{\"fan_speed\": ");
    auto first = Start({}, "first");
    ASSERT_NE(WaitForErrorBox(x, *first), 0u) << ReadText(root.path() / "first.out");
    first->Signal(SIGINT);
    ExpectCleanExit(*first, "first");
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

// A termination signal that comes before the start-up's box opens, on its way or once it is
// open ends the program alike: a box asked for after the signal never shows.
TEST_F(Program, TerminationBeforeWhileOrAfterTheStartUpBoxOpensEndsTheProgram) {
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    const std::pair<const char*, std::function<bool(ChildProcess&)>> moments[] = {
        // Its log opens in the middle of the start-up, before the box is asked for.
        {"the log opened",
         [&](ChildProcess& child) {
             return testsupport::WaitFor(
                 [&] { return !child.Running() || std::filesystem::exists(LogPath()); }, kStartTime);
         }},
        // It serves once the start-up is through, a moment before the box is asked for.
        {"serving", [&](ChildProcess& child) { return WaitUntilServing(child); }},
        {"the box mapped", [&](ChildProcess& child) { return WaitForErrorBox(x, child) != 0; }},
    };
    for (const auto& [moment, reached] : moments) {
        SCOPED_TRACE(moment);
        std::filesystem::remove(LogPath());
        // A settings file that does not read (a stopped program may write it out again).
        testsupport::WriteText(SettingsPath(), "{\"fan_speed\": ");
        auto first = Start({}, "first");
        ASSERT_TRUE(reached(*first)) << ReadText(root.path() / "first.out");
        first->Signal(SIGTERM);
        ExpectCleanExit(*first, "first");
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.FindAll("Error").empty(); }));
    }
}

// The first start rasterises the glyphs, which no stop could interrupt: a termination signal
// during that build ends the program, gives the build up (its worker frozen here, so that it
// cannot finish first) and saves no atlas. The rest of the start-up is skipped: no images, no
// link handler, no device thread, no frame loop.
TEST_F(Program, TerminationDuringTheFirstFontBuildEndsItAndTheRestOfTheStartUp) {
    auto first = Start({}, "first");
    const int worker = WaitForFontWorker(*first);
    ASSERT_NE(worker, 0) << ReadText(root.path() / "first.out");
    ::kill(worker, SIGSTOP);
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
    const std::string log = ReadText(LogPath());
    EXPECT_NE(log.find("Font atlas build given up"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists((root.path() / "cache/OrluneHID/font_atlas.cache")));
    EXPECT_EQ(::kill(worker, 0), -1);  // reaped: not even a zombie is left
    EXPECT_NE(log.find("Stopped during the start-up, before the images: the rest is skipped"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Loading image"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "data/applications/orlune-voet.desktop"));
    EXPECT_EQ(log.find("Updated window scale"), std::string::npos) << "the frame loop started";
}

// The program run as a user, and the programs it starts, get the user's environment as it was:
// nothing added (no setting of the C library, no switch of ONNX Runtime, no worker's role), only
// LD_PRELOAD taken from a child. Its font worker, stopped here, leaves the build to the program
// once its time limit has run out: the window draws, the log says why, and no worker is left.
TEST_F(ProgramAsUser, GetsTheUsersEnvironmentAndBuildsTheFontsItselfPastAStoppedWorker) {
    env.erase("ORT_DISABLE_TELEMETRY");
    env.erase("GLIBC_TUNABLES");
    env["ORLUNE_FONT_WORKER_LIMIT_MS"] = "5000";
    env["ORLUNE_TEST_MADE_UP"] = "the user's own";
    auto first = StartAsUser({}, "first");
    const int worker = WaitForFontWorker(*first);
    ASSERT_NE(worker, 0) << ReadText(root.path() / "first.out");
    ::kill(worker, SIGSTOP);
    EXPECT_EQ(EnvironmentOf(first->pid()), Given(false));
    EXPECT_EQ(EnvironmentOf(worker), Given(true));

    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    EXPECT_NE(ReadText(app / "utility.log")
                  .find("Font atlas built in the program itself: its worker did not finish within 5000 ms"),
              std::string::npos)
        << ReadText(app / "utility.log");
    EXPECT_EQ(::kill(worker, 0), -1);  // reaped: not even a zombie is left
    EXPECT_TRUE(std::filesystem::exists(app / "font_atlas.cache"));
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// Rewrites killed before their rename left hidden temporaries in the program's folders; the
// next start removes those that no writer holds, keeps a running writer's, and keeps the
// user's own files that only look like temporaries.
TEST_F(Program, AStartRemovesTheTemporariesOfKilledRewrites) {
    namespace fs = std::filesystem;
    const std::string dead = DeadProcessId();
    ASSERT_FALSE(dead.empty());
    // Run as root, its files lie in the XDG homes.
    const fs::path config = root.path() / "config/OrluneHID", cache = root.path() / "cache/OrluneHID",
                   data = root.path() / "data/OrluneHID", models = data / "eyetracking" / "Models";
    fs::create_directories(config);
    fs::create_directories(cache);
    fs::create_directories(models);
    fs::create_directories(root.path() / "elsewhere");
    testsupport::WriteText(root.path() / "elsewhere" / "orlune_settings.json", "{}");
    fs::create_symlink(root.path() / "elsewhere" / "orlune_settings.json", config / "orlune_settings.json");
    const std::vector<fs::path> stale = {
        cache / (".font_atlas.cache." + dead + ".0.tmp"),
        data / (".lighthouse_config_new.json." + dead + ".3.tmp"),
        models / (".y_eye.model." + dead + ".1.tmp"),
        root.path() / "elsewhere" / (".orlune_settings.json." + dead + ".0.tmp"),
    };
    const std::vector<fs::path> users = {
        data / ".notes.2024.1.tmp",
        cache / ".report.txt.99999.2.tmp",
        config / (".ORLUNE_SETTINGS.JSON." + dead + ".1.tmp"),  // names match exactly
        models / (".thesis." + dead + ".2.tmp"),
    };
    for (const fs::path& f : stale) testsupport::WriteText(f, std::string(4096, 'x'));
    for (const fs::path& f : users) testsupport::WriteText(f, "the user's");
    platform::ReplacementFile running;
    ASSERT_TRUE(running.Open(models / "other.model")) << running.error();

    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    for (const fs::path& f : stale)
        EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(f); }, 30s)) << f;
    EXPECT_TRUE(fs::exists(running.temporary()));
    for (const fs::path& f : users) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_symlink(config / "orlune_settings.json"));
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// Without a display the program says why on standard error and in the log, ends with a
// failure, and the previous session's log is kept.
TEST_F(Program, WithoutADisplayItSaysWhyAndKeepsThePreviousLog) {
    testsupport::WriteText(LogPath(), "previous session\n");
    auto only = Start({}, "only", false);
    const auto code = only->Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    const std::string out = ReadText(root.path() / "only.out");
    EXPECT_NE(out.find("The window could not be created ("), std::string::npos) << out;
    const std::string log = ReadText(LogPath());
    EXPECT_EQ(log.rfind("previous session\n", 0), 0u) << log;
    EXPECT_NE(log.find("| The window could not be created ("), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(Socket()));
    // A start that cannot show itself registers nothing with the desktop.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "data/applications")) << "a desktop entry was written";
    EXPECT_FALSE(std::filesystem::exists(root.path() / "config/mimeapps.list"));
}

}  // namespace
