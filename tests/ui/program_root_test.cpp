// The program run as root with a user's environment kept (su, sudo -E), and what a run of the
// user's asks root for (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/instance.h"
#include "tests/support/in_child.h"
#include "tests/support/program_fixture.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::Program;
using testsupport::ProgramAsUser;

// Run as root with a user's environment kept (su, sudo -E) and that user's links at the lock,
// the log, imgui.ini and the XDG config and data folders, the program writes only into root's
// own folders (root's home and /tmp here empty tmpfs in a mount namespace of the test's own):
// nothing it points to changes, nothing of root's appears among the user's files. No library
// reads that environment either, not even while it loads: OpenCV's trace files, named there and
// linked to a file of root's and to one still to make, stay as they were.
TEST_F(ProgramAsUser, AsRootWithTheUsersEnvironmentItTouchesOnlyRootsFiles) {
    namespace fs = std::filesystem;
    const fs::path victims = root.path() / "victims";  // root's
    for (const char* d : {"config", "data"}) fs::create_directories(victims / d);
    for (const char* f : {"log", "ini", "trace"}) testsupport::WriteText(victims / f, "root's own\n");
    const auto link = [&](const fs::path& to, const fs::path& at) {
        fs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0) << at;
    };
    link(victims / "nologin", runtime / "com_vantorell_hmd_utility.lock");
    link(victims / "log", app / "utility.log");
    link(victims / "ini", app / "imgui.ini");
    link(victims / "config", root.path() / "config-link");
    link(victims / "data", root.path() / "data-link");
    env["XDG_CONFIG_HOME"] = (root.path() / "config-link").string();
    env["XDG_DATA_HOME"] = (root.path() / "data-link").string();
    link(victims / "trace", root.path() / "home/trace.txt");
    link(victims / "made", root.path() / "home/trace-000.txt");
    env["OPENCV_TRACE"] = "1";
    env["OPENCV_TRACE_LOCATION"] = (root.path() / "home/trace").string();
    // Root's entries among the user's files before the start (the copied program, its links).
    const auto roots_among_users = [&] {
        std::vector<std::string> found;
        for (const char* d : {"app", "home", "config", "state", "cache", "data", "run", "cwd"})
            for (const auto& e : fs::recursive_directory_iterator(root.path() / d)) {
                struct stat st {};
                if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != kNobody)
                    found.push_back(e.path().string());
            }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> before = roots_among_users();

    auto first = Start({"-startupLaunch"}, "first", true, InPrivateFolders({testsupport::RootsHome(), "/tmp", "/run"}));
    namespaced_pid = first->pid();
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    for (const char* f : {".config/OrluneHID/orlune_settings.json", ".local/state/OrluneHID/utility.log"})
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return fs::exists(Within(first->pid(), testsupport::RootsHome() / fs::path(f))); }, 30s))
            << f;
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");

    for (const char* f : {"nologin", "made"}) EXPECT_FALSE(fs::exists(victims / f)) << f;
    for (const char* f : {"log", "ini", "trace"}) EXPECT_EQ(ReadText(victims / f), "root's own\n") << f;
    for (const char* d : {"config", "data"}) EXPECT_TRUE(fs::is_empty(victims / d)) << d;
    EXPECT_EQ(roots_among_users(), before);
    EXPECT_FALSE(pkexec.Started());
}

// Run as root with a user's environment kept (su, sudo -E), the program and what it starts
// (its font worker here) keep root's short list alone: the display, root's homes (the test's
// folders, root's), the system's PATH, no bus address (root's bus is in its runtime folder), no
// accessibility bridge. The program runs on that list from its start (what /proc shows of it),
// and with the log lines of the start it was given, which no program it starts gets. The log
// names what was dropped, never a value.
TEST_F(Program, AsRootItAndWhatItStartsKeepOnlyRootsShortEnvironment) {
    env["GTK_MODULES"] = (root.path() / "home/.local/lib/x.so").string();
    env["ORLUNE_TEST_MADE_UP"] = "the user's own";
    env["PATH"] = (root.path() / "home/.local/bin").string() + ":" + env["PATH"];
    auto first = Start({}, "first");
    const int worker = WaitForFontWorker(*first);
    ASSERT_NE(worker, 0) << ReadText(root.path() / "first.out");
    ::kill(worker, SIGSTOP);
    const std::multiset<std::string> workers = EnvironmentOf(worker);
    ::kill(worker, SIGCONT);
    std::multiset<std::string> expected{"DISPLAY=" + session->display(), "NO_AT_BRIDGE=1",
                                        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* kept : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "XAUTHORITY", "LANG", "LANGUAGE", "TERM",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
                             "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
#endif
                         })
        if (env.count(kept)) expected.insert(kept + ("=" + env[kept]));
    for (const auto& [name, value] : env)
        if (name.rfind("LC_", 0) == 0) expected.insert(name + "=" + value);
    EXPECT_EQ(workers, expected);
    std::multiset<std::string> programs = EnvironmentOf(first->pid());
    const auto carried = std::find_if(programs.begin(), programs.end(),
                                      [](const std::string& e) { return e.rfind("ORLUNE_ROOT_RESET=", 0) == 0; });
    EXPECT_TRUE(carried != programs.end() && carried->find("dropped: ") != std::string::npos);
    if (carried != programs.end()) programs.erase(carried);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (env.count("LD_PRELOAD")) expected.insert("LD_PRELOAD=" + env["LD_PRELOAD"]);
#endif
    EXPECT_EQ(programs, expected);
    // Started again, it still goes by its name.
    EXPECT_EQ(ReadText("/proc/" + std::to_string(first->pid()) + "/comm"), "OrluneHID\n");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    const std::string log = ReadText(LogPath());
    const std::string dropped = "Run as root: the environment is reset; dropped: ";
    const size_t at = log.find(dropped);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at) + ",";
    for (const char* name : {"GTK_MODULES", "ORLUNE_TEST_MADE_UP", "PATH (replaced)",
                             "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_DIRS", "G_DEBUG"})
        EXPECT_NE(line.find(std::string(" ") + name + ","), std::string::npos) << name << " in " << line;
    EXPECT_EQ(log.find("the user's own"), std::string::npos) << log;
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// Run as root, the program keeps an X authority only when it names a regular file: a FIFO, which
// the X library would wait on for ever, or /dev/zero, which it would read for ever, is dropped,
// and the start is as quick as any.
TEST_F(Program, AsRootAnXAuthorityThatIsNoFileHoldsNoStart) {
    const std::filesystem::path fifo = root.path() / "xauthority";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [name, xauthority] : {std::pair{"fifo", fifo.string()}, {"zero", std::string("/dev/zero")}}) {
        env["XAUTHORITY"] = xauthority;
        auto child = Start({}, name);
        // Its window, not its socket: a start held for ever would hold the socket's caller too.
        testsupport::X11Probe x(session->display());
        ASSERT_TRUE(x.ok());
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                const Window w = x.Find(kTitle);
                return w && x.Mapped(w);
            },
            kStartTime))
            << xauthority << "\n" << ReadText(root.path() / (name + std::string(".out")));
        if (HasFailure()) return;
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*child, name);
    }
}

// Modules that a user's environment names for GTK and GIO to load, in the user's own folder as
// ~/.local/lib would be: a run as the user loads them (the plant works), a run as root with
// that environment loads neither.
TEST_F(ProgramAsUser, AsRootItLoadsNoModuleThatTheUsersEnvironmentNames) {
    namespace fs = std::filesystem;
    const fs::path lib = root.path() / "home/.local/lib";
    const fs::path gtk = lib / "libplanted-gtk.so", gio = lib / "gio/libplanted-gio.so";
    fs::create_directories(gio.parent_path());
    for (const fs::path& module : {gtk, gio}) fs::copy_file(ORLUNE_PLANTED_MODULE, module);
    GiveToUser(root.path() / "home");
    env["GTK_MODULES"] = gtk.string();
    env["GIO_EXTRA_MODULES"] = gio.parent_path().string();
    const auto loaded = [](const fs::path& module) { return ReadText(module.string() + ".loaded"); };

    auto user = StartAsUser({}, "user");
    ASSERT_TRUE(WaitUntilServing(*user)) << ReadText(root.path() / "user.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*user, "user");
    for (const fs::path& module : {gtk, gio}) {
        EXPECT_EQ(loaded(module).rfind("uid 65534\n", 0), 0u)
            << module << " was not loaded by the user's run";
        fs::remove(module.string() + ".loaded");
    }

    auto as_root = Start({}, "root", true, InPrivateFolders({testsupport::RootsHome(), "/tmp", "/run"}));
    namespaced_pid = as_root->pid();
    ASSERT_TRUE(WaitUntilServing(*as_root)) << ReadText(root.path() / "root.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*as_root, "root");
    for (const fs::path& module : {gtk, gio}) EXPECT_EQ(loaded(module), "") << module;
}

// The privileged helper mode does its one action whatever the environment holds: the variables
// that once made a process a font worker, naming this test as the caller, make none of it.
TEST_F(Program, ThePrivilegedHelperDoesItsActionWithAWorkersRoleInItsEnvironment) {
    testsupport::SysfsTree tree;
    tree.Add(testsupport::SysfsTree::Device{.name = "1-4", .vendor = "35bd", .product = "0202"});
    const std::filesystem::path authorized = tree.root() / "devices/usb/1-4/authorized";
    testsupport::WriteText(authorized, "x\n");
    env["ORLUNE_WORKER"] = "font-atlas";
    env["ORLUNE_WORKER_PARENT"] = std::to_string(::getpid());
    auto helper = Start({"--privileged", "reenumerate-camera", tree.root().string(), "1-4"}, "helper", false);
    ExpectCleanExit(*helper, "helper");
    EXPECT_EQ(ReadText(authorized), "1\n") << "written 0, then 1";
}

// A camera restart without rights says so (its box blocks the start-up until closed), then the
// program runs normally.
TEST_F(ProgramAsUser, CameraRestartWithoutRightsSaysSoAndRuns) {
    pkexec.Answer("exit 126");
    testsupport::X11Probe x(session->display());
    auto restart = StartAsUser({"-restartCamera"}, "restart");
    Window box = 0;
    for (int i = 0; i < 1200 && !box && restart->Running(); ++i) {
        for (Window w : x.FindAll("Error"))
            if (x.Mapped(w)) box = w;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(box, 0u) << ReadText(root.path() / "restart.out");
    ASSERT_NE(x.Find(kTitle), 0u);
    EXPECT_EQ(x.TransientFor(box), x.Find(kTitle)) << "the main window owns the box";
    x.RequestClose(box);
    ASSERT_TRUE(WaitUntilServing(*restart)) << ReadText(root.path() / "restart.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*restart, "restart");
}

}  // namespace
