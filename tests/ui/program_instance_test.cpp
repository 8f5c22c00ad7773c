// One instance at a time: the lock and the socket, later and simultaneous starts, and the starts
// that links make (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/session.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::Program;
using testsupport::ProgramAsUser;

TEST_F(Program, SecondStartBringsTheHiddenInstanceForward) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.Find(kTitle), 0u) << "a start into the tray makes no window";

    // The frame loop has started (its start-up logs): the instance is done with its log.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return ReadText(LogPath()).find("Updated window scale") != std::string::npos; }, kStartTime));
    testsupport::WriteText(LogPath(), "kept\n");
    auto second = Start({}, "second");
    ExpectCleanExit(*second, "second");
    const Window w = WaitForWindow(x, true);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(WindowDraws(x, w));
    EXPECT_TRUE(first->Running());
    // The second start never truncated the running instance's log (which goes on writing).
    EXPECT_EQ(ReadText(LogPath()).substr(0, 5), "kept\n");

    // No tray host here: the window, closed, could not come back from a tray.
    x.RequestClose(w);
    ExpectCleanExit(*first, "first");
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(Program, LinkStartTakesOverWithItsToken) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    auto second = Start({"voet://login?t=tok&x=1", "-startupLaunch"}, "second");
    ExpectCleanExit(*first, "first");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return ReadText(LogPath()).find("Command line arguments parsed token!") != std::string::npos; },
        kStartTime));

    // The new instance now holds the lock: a further plain start brings it forward and ends.
    auto third = Start({}, "third");
    ExpectCleanExit(*third, "third");
    EXPECT_TRUE(second->Running());
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
}

TEST_F(Program, ElevatedAndCameraRestartStartsSkipTheCheck) {
    testsupport::X11Probe x(session->display());
    for (const char* flag : {"-elevated", "-restartCamera"}) {
        SCOPED_TRACE(flag);
        auto first = Start({}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        auto second = Start({flag}, "second");
        // Both run, each with its window; the first one was not brought forward or ended.
        size_t windows = 0;
        for (int i = 0; i < 1200 && (windows = x.FindAll(kTitle).size()) < 2 && second->Running(); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(windows, 2u) << ReadText(root.path() / "second.out");
        EXPECT_TRUE(first->Running());
        first->Signal(SIGTERM);
        second->Signal(SIGTERM);
        ExpectCleanExit(*first, "first");
        ExpectCleanExit(*second, "second");
    }
}

TEST_F(Program, LockHeldWithoutAnswerSaysAlreadyRunning) {
    platform::InstanceLock holder(runtime / "com_vantorell_hmd_utility.lock");
    ASSERT_TRUE(holder.TryAcquire());
    // No display: the message goes to standard error instead of a dialog.
    auto second = Start({}, "second", false);
    ExpectCleanExit(*second, "second");
    EXPECT_NE(ReadText(root.path() / "second.out").find("Error: Vantorell Orlune Utility is already running."),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));

    // A link start finds no one to hand over to and ends as well.
    auto linked = Start({"voet://login?t=x"}, "linked", false);
    ExpectCleanExit(*linked, "linked");
}

// Five starts at the same moment: one runs, the other four find it (given time to answer)
// and end as any later start does, none of them behind an "already running" box.
TEST_F(Program, FiveSimultaneousStartsLeaveOneRunning) {
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 5; ++i) starts.push_back(Start({"-startupLaunch"}, "start" + std::to_string(i)));
    // Four end on their own; the one left runs.
    std::vector<int> running{0, 1, 2, 3, 4};
    const auto deadline = std::chrono::steady_clock::now() + kStartTime;
    while (running.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        for (auto it = running.begin(); it != running.end();) {
            const std::string out = root.path() / ("start" + std::to_string(*it) + ".out");
            const auto code = starts[*it]->Wait(100ms);
            if (!code) {
                ++it;
                continue;
            }
            EXPECT_EQ(*code, 0) << ReadText(out);
            EXPECT_EQ(ReadText(out).find("already running"), std::string::npos) << ReadText(out);
            it = running.erase(it);
        }
    }
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(WaitUntilServing(*starts[running[0]]));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*starts[running[0]], "start" + std::to_string(running[0]));
}

// A lock file that cannot be opened (a folder stands at its name) is no running instance: the
// program says so and goes on with the per-user folder (here it then stops for want of a
// display).
TEST_F(Program, AnUnopenableLockIsReportedAndNotTakenForAnotherInstance) {
    std::filesystem::create_directory(runtime / "com_vantorell_hmd_utility.lock");
    // Root's per-user folder lies under /run, here the namespace's own.
    auto only = Start({}, "only", false, InPrivateFolders({"/tmp", "/run"}));
    const auto code = only->Wait(60s);
    ASSERT_TRUE(code.has_value());
    const std::string out = ReadText(root.path() / "only.out");
    EXPECT_NE(out.find("cannot be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("using the per-user folder"), std::string::npos) << out;
    EXPECT_EQ(out.find("already running"), std::string::npos) << out;
    EXPECT_NE(out.find("The window could not be created"), std::string::npos) << out;
    EXPECT_NE(ReadText(LogPath()).find("cannot be opened"), std::string::npos);
}

TEST_F(Program, KilledHolderReleasesTheLock) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    first->Signal(SIGKILL);
    first->Wait(10s);
    auto second = Start({"-startupLaunch"}, "second");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    platform::InstanceLock probe(runtime / "com_vantorell_hmd_utility.lock");
    EXPECT_FALSE(probe.TryAcquire());
    second->Signal(SIGTERM);
    ExpectCleanExit(*second, "second");
}

// Run as root without a runtime folder, every start finds the same lock in root's folder under
// /run, whatever its TMPDIR says and whatever another user made first in /tmp: a second start
// hands over to the first and ends, and nothing lands in the program's folder.
TEST_F(Program, AsRootWithoutARuntimeFolderStartsFindOneInstanceUnderRun) {
    env.erase("XDG_RUNTIME_DIR");
    for (const char* t : {"tmp-a", "tmp-b"}) std::filesystem::create_directories(root.path() / t);
    env["TMPDIR"] = (root.path() / "tmp-a").string();
    const std::vector<std::string> program_folder = Entries(app);
    auto first = Start({"-startupLaunch"}, "first", true,
                       InPrivateFolders({"/tmp", "/run"}, {}, "mkdir -m 0700 /tmp/orlune-0 && chown 1234 /tmp/orlune-0"));
    namespaced_pid = first->pid();
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    env["TMPDIR"] = (root.path() / "tmp-b").string();
    auto second =
        Start({}, "second", true, {"setpriv", "nsenter", "-t", std::to_string(first->pid()), "-m", "-n"});
    ExpectCleanExit(*second, "second");
    EXPECT_EQ(ReadText(root.path() / "second.out").find("already running"), std::string::npos)
        << ReadText(root.path() / "second.out");
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(std::filesystem::exists(Within(first->pid(), "/run/user/0/com_vantorell_hmd_utility.lock")));
    EXPECT_TRUE(std::filesystem::is_empty(Within(first->pid(), "/tmp/orlune-0")));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_EQ(ReadText(root.path() / "first.out").find("not checking"), std::string::npos)
        << ReadText(root.path() / "first.out");
    EXPECT_EQ(Entries(app), program_folder) << "the program folder changed";
}

// Run as root with XDG_RUNTIME_DIR naming a folder that anybody may write (as /tmp), where a user
// made and holds the lock first: root takes that folder for no runtime folder of its own, keeps
// its lock in its runtime folder under /run (the namespace's session of root's own), starts, and
// the log says what it replaced.
TEST_F(Program, AsRootARuntimeFolderOpenToAllIsNotTakenAndASquattedLockThereStopsNothing) {
    const std::filesystem::path shared = root.path() / "shared-run";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    platform::InstanceLock squatter(shared / "com_vantorell_hmd_utility.lock");
    ASSERT_TRUE(squatter.TryAcquire());
    ASSERT_EQ(::chown(squatter.path().c_str(), 65534, 65534), 0);
    env["XDG_RUNTIME_DIR"] = shared.string();
    // Root's per-user folder lies under /run, here the namespace's own.
    auto first = Start({"-startupLaunch"}, "first", true, InPrivateFolders({"/tmp", "/run"}));
    namespaced_pid = first->pid();
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    EXPECT_TRUE(std::filesystem::exists(Within(first->pid(), "/run/user/0/com_vantorell_hmd_utility.lock")));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            return ReadText(LogPath()).find("Run as root: XDG_RUNTIME_DIR was " + shared.string() +
                                            ", not root's; now /run/user/0") != std::string::npos;
        },
        30s))
        << ReadText(LogPath());
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_EQ(ReadText(root.path() / "first.out").find("already running"), std::string::npos)
        << ReadText(root.path() / "first.out");
    EXPECT_FALSE(std::filesystem::exists(shared / "com_vantorell_hmd_utility.sock"));
}

// A runtime folder given to the user that is not theirs alone (open to all, or another user's)
// holds neither lock nor socket: the start says why and keeps them in a folder of the user's
// own (here their state home, as another user made their folder in /tmp first).
TEST_F(ProgramAsUser, AGivenRuntimeFolderNotTheUsersAloneIsNotUsed) {
    const struct {
        const char* name;
        unsigned mode, owner;
        const char* why;
    } cases[] = {
        {"open to all", 0777, kNobody, "open to other users"},
        {"open to its group", 0750, kNobody, "open to other users"},
        {"another user's", 0700, 1234, "owned by user 1234"},
    };
    socket_folder = root.path() / "state/OrluneHID";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(runtime.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
        std::vector<std::string> argv =
            InPrivateFolders({"/tmp"}, {}, "mkdir -m 0700 /tmp/orlune-65534 && chown 1234 /tmp/orlune-65534");
        argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        auto first = Start({"-startupLaunch"}, "first", true, argv);
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        const std::string said = "The runtime folder " + runtime.string() + " is not used (" + c.why +
                                 "); using the per-user folder";
        EXPECT_NE(ReadText(root.path() / "first.out").find(said), std::string::npos)
            << ReadText(root.path() / "first.out");
        EXPECT_TRUE(testsupport::WaitFor([&] { return ReadText(app / "utility.log").find(said) != std::string::npos; },
                                         30s))
            << ReadText(app / "utility.log");
        EXPECT_EQ(Owner(socket_folder / "com_vantorell_hmd_utility.lock"), kNobody);
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, "first");
        for (const char* name : {"com_vantorell_hmd_utility.lock", "com_vantorell_hmd_utility.sock"})
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(runtime / name))) << name;
    }
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
}

// A browser on a desktop that xdg-open does not know (its generic mode) opens a link through the
// handler entry that the program registered: the program starts with the link and its token.
TEST_F(Program, AGenericXdgOpenStartsTheProgramForALink) {
    const std::filesystem::path handler = root.path() / "data/applications/orlune-voet.desktop";
    ASSERT_EQ(platform::DesktopExecLine(app / "OrluneHID", "").front(), '/') << "the test's folder needs no quoting";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a copy below /tmp gets no handler, and closing the folders above needs root";
    auto first = Start({}, "first", true, BelowClosedFolders());
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    EXPECT_TRUE(std::filesystem::exists(handler));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    std::filesystem::remove(LogPath());

    testsupport::Environment e = env;
    e["XDG_CURRENT_DESKTOP"] = "X-Generic";
    for (const char* name : {"DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "BROWSER"})
        e.erase(name);
    ChildProcess open;
    ASSERT_TRUE(open.Start({"setpriv", "--pdeathsig", "KILL", "xdg-open", "voet://x?t=1"}, e, root.path() / "cwd",
                           root.path() / "open.out"));
    ASSERT_TRUE(WaitUntilServing(open)) << ReadText(root.path() / "open.out");
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return ReadText(LogPath()).find("Command line arguments parsed token!") != std::string::npos; },
        30s))
        << ReadText(LogPath());
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(open, "open");
}

}  // namespace
