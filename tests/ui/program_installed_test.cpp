// The copy installed for every user under /opt: its files, the all-users autostart entry, the
// user's login, and an upgrade under a running copy (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/screenshot.h"
#include "platform/session.h"
#include "tests/support/desktop_entry_exec.h"
#include "tests/support/drawn_pixels.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/in_child.h"
#include "tests/support/processes.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/x11_pointer.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::DeadProcessId;
using testsupport::ExecArgs;
using testsupport::ProgramAsUser;

// A copy as installed for every user: root's, 0755/0644, no link out of its folder, at
// /opt/OrluneHID in a mount namespace of its own (the test's folders lie below /tmp, which
// every user may write), run by a user who cannot write it.
class InstalledProgramAsUser : public ProgramAsUser {
protected:
    void SetUp() override {
        ProgramAsUser::SetUp();
        if (IsSkipped()) return;
        namespace fs = std::filesystem;
        if (!fs::is_directory("/opt")) GTEST_SKIP() << "no /opt to bind a folder over";
        // dpkg would name the copy bound over /opt as the package's.
        if (platform::InstalledByPackage("/opt/OrluneHID/OrluneHID")) GTEST_SKIP() << "the package is installed here";
        installed = root.path() / "installed";
        const fs::path folder = installed / "OrluneHID";
        fs::create_directories(folder);
        fs::copy_file(ORLUNE_EXECUTABLE, folder / "OrluneHID");
        for (const char* d : {"fonts", "images"})
            fs::copy(fs::path(ORLUNE_ASSET_DIR) / d, folder / d, fs::copy_options::recursive);
        std::vector<fs::path> all{installed};
        for (const auto& e : fs::recursive_directory_iterator(installed)) all.push_back(e.path());
        for (const fs::path& p : all) {
            ASSERT_EQ(::chown(p.c_str(), 0, 0), 0) << p;
            const bool runs = fs::is_directory(p) || p == folder / "OrluneHID";
            ASSERT_EQ(::chmod(p.c_str(), runs ? 0755 : 0644), 0) << p;
        }
    }

    // Run by the user; or by root, when etc_xdg names a folder to stand for /etc/xdg.
    std::unique_ptr<ChildProcess> StartInstalled(const std::vector<std::string>& args, const std::string& name,
                                                 const std::filesystem::path& etc_xdg = {}) {
        const std::string run =
            etc_xdg.empty()
                ? "exec setpriv --pdeathsig KILL --reuid=65534 --regid=65534 --clear-groups \"$@\""
                // Root's home and /tmp are the namespace's own.
                : DisplayHeld() + "cd '" + root.path().string() +
                      "' && mount -t tmpfs -o mode=0700 tmpfs '" + testsupport::RootsHome() + "' && mount -t tmpfs -o "
                      "mode=1777 tmpfs /tmp && mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p '" +
                      root.path().string() + "' && mount -c --bind . '" + root.path().string() +
                      "' && " + DisplayBoundBack() + RootsSessionBus() + "mount --bind '" + etc_xdg.string() +
                      "' /etc/xdg && exec \"$@\"";
        const std::string network = "--net=" + Network().path();
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "nsenter", network, "unshare", "-m",
                                      "--propagation", "private", "sh", "-c", "mount --bind \"$0\" /opt && " + run,
                                      installed.string(), kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>();
        EXPECT_TRUE(child->Start(argv, env, root.path() / "cwd", root.path() / (name + ".out")));
        return child;
    }

    static constexpr const char* kProgram = "/opt/OrluneHID/OrluneHID";
    std::filesystem::path NamespacedProgram() const override { return installed / "OrluneHID/OrluneHID"; }
    std::filesystem::path installed;
};

// An installed copy without the all-users entry asks pkexec for it once: the helper writes it
// (here the fake pkexec does, as the helper would), and the next start finds it and asks nobody.
// The user's own entry is never written for it.
TEST_F(InstalledProgramAsUser, AsksPkexecOnceForTheAllUsersEntry) {
    const std::filesystem::path user_entry = root.path() / "config/autostart/OrluneHID.desktop";
    pkexec.Answer("mkdir -p '" + Entry().parent_path().string() + "' && printf '[Desktop Entry]\\nType=Application\\n' > '" +
                  Entry().string() + "'");
    auto first = StartInstalled({}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(Entry()); }, 30s));
    EXPECT_EQ(ReadText(pkexec.Record()), std::string(kProgram) + "\n--privileged\nautostart\n");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");

    pkexec.Answer("exit 1");
    auto second = StartInstalled({"-startupLaunch"}, "second");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked again";
    EXPECT_FALSE(std::filesystem::exists(user_entry));
}

// An upgrade as dpkg installs one under a copy that runs: the new program file is written beside
// the old and renamed over it. The copy says that it was updated (without a headset, on the
// awaiting page); a start from the menu meanwhile brings that copy forward; a click on its restart
// ends it and leaves one instance, which runs the new file.
TEST_F(InstalledProgramAsUser, AnUpgradeUnderTheRunningCopyIsSaidAndItsRestartRunsTheNewFile) {
    namespace fs = std::filesystem;
    // The entry for all users is there: nothing asks pkexec.
    fs::create_directories(Entry().parent_path());
    testsupport::WriteText(Entry(), "[Desktop Entry]\nType=Application\n");
    testsupport::X11Probe x(session->display());
    auto first = StartInstalled({}, "first");
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));

    // The window's red text (the awaiting line, then the notice) and the row below its last line.
    const auto red = [&] {
        return testsupport::FindRed(x.Capture(shown.x, shown.y, shown.width, shown.height), shown.width);
    };
    ASSERT_TRUE(testsupport::WaitFor([&] { return red().pixels > 50; })) << "the awaiting line is drawn";
    const int awaiting = red().pixels;

    // dpkg's way: unpacked beside, renamed over.
    const fs::path program = installed / "OrluneHID/OrluneHID";
    const fs::path unpacked = program.string() + ".dpkg-new";
    fs::copy_file(ORLUNE_EXECUTABLE, unpacked);
    ASSERT_NO_FATAL_FAILURE(KeepTheGlDriverIn(unpacked));
    ASSERT_EQ(::chmod(unpacked.c_str(), 0755), 0);
    fs::rename(unpacked, program);
    struct stat upgraded {};
    ASSERT_EQ(::stat(program.c_str(), &upgraded), 0);
    // The processes that run the new file; any left at the end are ended (none is a child of ours).
    const auto running_new = [&] { return testsupport::ProcessesRunning(upgraded); };
    struct EndLeftovers {
        std::function<std::vector<int>()> find;
        ~EndLeftovers() {
            for (const int pid : find()) ::kill(pid, SIGKILL);
        }
    } leftovers{running_new};

    // The notice comes with the next version check (every 30 s of a drawn window) and says more
    // in red than the awaiting line alone.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return ReadText(LogPath()).find("The program file was replaced") != std::string::npos; }, 60s))
        << ReadText(LogPath());
    ASSERT_TRUE(testsupport::WaitFor([&] { return red().pixels > 2 * awaiting; })) << awaiting;
    const fs::path shot = fs::path(ORLUNE_ARTIFACT_DIR) / "upgraded-under-running-copy.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot));
    std::cout << "screenshot: " << shot.string() << std::endl;

    // A start from the menu brings this copy, notice and all, forward and ends.
    auto menu = StartInstalled({}, "menu");
    ExpectCleanExit(*menu, "menu");
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(running_new().empty());

    // The restart button: whatever is drawn below the notice's last row.
    const testsupport::RedText notice = red();
    const testsupport::Drawn button = testsupport::DrawnFrom(x.Capture(shown.x, shown.y, shown.width, shown.height),
                                                             shown.width, shown.height, notice.last_row + 2);
    ASSERT_GE(button.right, button.left) << "nothing drawn below the notice";
    ASSERT_TRUE(testsupport::ClickAt(x.display(), shown.x + (button.left + button.right) / 2,
                                     shown.y + (button.top + button.bottom) / 2));

    // The new file takes the old copy's place: the old one ends in order, the new one serves.
    ExpectCleanExit(*first, "first");
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return running_new().size() == 1 && Send("ping", 1s); }, kStartTime))
        << ReadText(root.path() / "first.out");
    const int restarted = running_new().front();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(restarted) + "/exe"), kProgram);
    // Its own log, from the start: it runs from the file at the program's path.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const std::string log = ReadText(LogPath());
            return log.find("Updated window scale") != std::string::npos &&
                   log.find("The program file was replaced") == std::string::npos;
        },
        kStartTime))
        << ReadText(LogPath());

    // One instance: a further start brings it forward and ends; its exit ends it.
    auto third = StartInstalled({}, "third");
    ExpectCleanExit(*third, "third");
    EXPECT_EQ(running_new(), std::vector<int>{restarted});
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    EXPECT_TRUE(testsupport::WaitFor([&] { return running_new().empty(); }));
}

// Started as root, the program writes the all-users entry itself, with the helper's checks: for
// the installed copy, not for one in a folder that anybody may write.
TEST_F(InstalledProgramAsUser, AsRootItWritesTheAllUsersEntryOnlyForAnInstalledCopy) {
    namespace fs = std::filesystem;
    if (!fs::is_directory("/etc/xdg")) GTEST_SKIP() << "no /etc/xdg to bind a folder over";
    const fs::path etc_xdg = root.path() / "root-xdg", entry = etc_xdg / "autostart/OrluneHID.desktop";
    const fs::path user_entry = root.path() / "config/autostart/OrluneHID.desktop";
    fs::create_directory(etc_xdg);
    env.erase("XDG_CONFIG_DIRS");
    pkexec.Answer("exit 1");
    for (const bool open_to_all : {false, true}) {
        SCOPED_TRACE(open_to_all ? "a folder anybody may write" : "installed");
        fs::remove_all(etc_xdg / "autostart");
        fs::remove(user_entry);
        if (open_to_all) {
            ASSERT_EQ(::chown((installed / "OrluneHID").c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chmod((installed / "OrluneHID").c_str(), 0777), 0);
        }
        const std::vector<std::string> program_folder = Entries(installed);
        auto first = StartInstalled({"-elevated"}, "first", etc_xdg);
        namespaced_pid = first->pid();
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        // Root's log lies in root's home, not in the program folder.
        const std::string log = ReadText(Within(first->pid(), testsupport::RootsHome() / std::filesystem::path(".local/state/OrluneHID/utility.log")));
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, "first");
        EXPECT_EQ(Entries(installed), program_folder) << "root wrote into the program folder";
        EXPECT_FALSE(pkexec.Started());
        if (open_to_all) {
            // Nor root's own entry: root's login would run it just the same. One line says why.
            EXPECT_FALSE(fs::exists(entry));
            EXPECT_FALSE(fs::exists(user_entry));
            EXPECT_EQ(testsupport::Count(log, "No desktop entry names this program (URL scheme, notifications, "
                                              "autostart): another user could change this copy (/opt/OrluneHID "
                                              "belongs to user 65534)"),
                      1)
                << log;
            EXPECT_EQ(log.find("Autostart entry not created"), std::string::npos) << log;
            continue;
        }
        const std::string text = ReadText(entry);
        EXPECT_EQ(testsupport::Count(text, "\nExec="), 1) << text;
        EXPECT_NE(text.find("\nExec=" + std::string(kProgram) + " -startupLaunch\n"), std::string::npos) << text;
        EXPECT_EQ(Owner(entry), 0u);
        EXPECT_EQ(fs::status(entry).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_FALSE(fs::exists(user_entry));
    }
}

// The program that the entry deciding the user's login names: the user's own entry first, else
// the first folder of all users that holds one (as a desktop picks it); empty when none does.
std::string LoginProgram(const std::vector<std::filesystem::path>& folders) {
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path entry = folder / "OrluneHID.desktop";
        if (!std::filesystem::exists(entry)) continue;
        const std::vector<std::string> args = ExecArgs(entry);
        return args.empty() ? std::string() : args[0];
    }
    return {};
}

// A user who ran a copy of their own (a clone), then starts the installed copy: the user's entry,
// which would hide the all-users one, goes, and the user's login starts the installed copy, also
// once the clone is gone. Entries of the user's own making, or turned off by the user, stay.
TEST_F(InstalledProgramAsUser, TheUsersLoginFollowsFromACloneToTheInstalledCopy) {
    namespace fs = std::filesystem;
    const fs::path user_entry = root.path() / "config/autostart/OrluneHID.desktop";
    const std::vector<fs::path> login{user_entry.parent_path(), Entry().parent_path(), "/etc/xdg/autostart"};
    pkexec.Answer("exit 1");
    const auto run = [&](bool installed, const std::string& name) {
        auto child = installed ? StartInstalled({"-startupLaunch"}, name)
                               : StartAsUser({"-startupLaunch"}, name, BelowClosedFolders());
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*child, name);
    };
    ASSERT_NO_FATAL_FAILURE(run(false, "clone"));
    EXPECT_EQ(LoginProgram(login), (app / "OrluneHID").string());
    // A user who never installed keeps the entry as it is.
    const std::string clones = ReadText(user_entry);
    ASSERT_NO_FATAL_FAILURE(run(false, "clone-again"));
    EXPECT_EQ(ReadText(user_entry), clones);

    // As the package installs it.
    testsupport::WriteText(Entry(), platform::AutostartEntryText(kProgram));
    ASSERT_NO_FATAL_FAILURE(run(true, "installed"));
    EXPECT_FALSE(fs::exists(user_entry));
    EXPECT_EQ(LoginProgram(login), kProgram);
    const fs::path log = root.path() / "state/OrluneHID/utility.log";
    EXPECT_NE(ReadText(log).find("Removed the autostart entry of this user, " + user_entry.string() +
                                 ", which named another copy of the program"),
              std::string::npos)
        << ReadText(log);
    fs::remove(app / "OrluneHID");
    ASSERT_NO_FATAL_FAILURE(run(true, "installed-again"));
    EXPECT_EQ(LoginProgram(login), kProgram);
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";

    for (const std::string& mine :
         {std::string("[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true\n"),
          platform::AutostartEntryText(app / "OrluneHID") + "Hidden=true\n"}) {
        SCOPED_TRACE(mine);
        testsupport::WriteText(user_entry, mine);
        ASSERT_EQ(::chown(user_entry.c_str(), kNobody, kNobody), 0);
        ASSERT_NO_FATAL_FAILURE(run(true, "installed-with-mine"));
        EXPECT_EQ(ReadText(user_entry), mine);
    }
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
}

// A user who leaves pkexec's authentication dialog open (here for the autostart entry) holds
// nothing up: SIGTERM ends the program within the exit's 2 s, pkexec and what it started end
// with it, and the next start takes the lock and runs.
TEST_F(InstalledProgramAsUser, TerminationEndsTheProgramWhilePkexecWaitsForTheUser) {
    pkexec.Answer(testsupport::FakePkexec::kNeverAnswers);
    auto first = StartInstalled({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    ASSERT_TRUE(testsupport::WaitFor([&] { return pkexec.Waiting(); }, 30s));
    const auto terminated = std::chrono::steady_clock::now();
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
    EXPECT_LT(std::chrono::steady_clock::now() - terminated, 2s);
    EXPECT_TRUE(testsupport::WaitFor([&] { return pkexec.AllEnded(); }));
    // The log of an installed copy lies in the user's own folders, where the user's files go.
    const std::filesystem::path log = root.path() / "state/OrluneHID/utility.log";
    EXPECT_NE(ReadText(log).find("Autostart entry not created, stopped as the program ends"), std::string::npos)
        << ReadText(log);

    pkexec.Answer("exit 126");
    auto second = StartInstalled({"-startupLaunch"}, "second");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    EXPECT_EQ(ReadText(root.path() / "second.out").find("already running"), std::string::npos);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
}

// The program as `cmake --install build/release --prefix /opt/OrluneHID` puts it (the program
// folder alone, as the package holds it), staged below the test's folder (DESTDIR), run by a user
// who cannot write there.
class InstalledProgram : public ProgramAsUser {
protected:
    void SetUp() override {
        ProgramAsUser::SetUp();
        if (IsSkipped()) return;
        namespace fs = std::filesystem;
        stage = root.path() / "stage";
        app = stage / "opt/OrluneHID";
        // Root's, open to all, as / and /opt are.
        fs::create_directories(app.parent_path());
        for (const fs::path& p : {stage, app.parent_path()})
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        testsupport::Environment e = env;
        e["DESTDIR"] = stage.string();
        ChildProcess install;
        ASSERT_TRUE(install.Start({"sh", "-c", "umask 077 && exec cmake --install \"$0\" --prefix /opt/OrluneHID",
                                   ORLUNE_BUILD_DIR},
                                  e, root.path(), root.path() / "install.out"));
        const auto code = install.Wait(120s);
        ASSERT_TRUE(code.has_value() && *code == 0) << ReadText(root.path() / "install.out");
        pkexec.Answer("exit 126");
    }

    bool Logged(const std::filesystem::path& log, const std::string& line) {
        return testsupport::WaitFor([&] { return ReadText(log).find(line) != std::string::npos; }, kStartTime);
    }

    std::filesystem::path stage;
};

TEST_F(InstalledProgram, InstallsEveryFileRootsWithLinksOnlyToDebiansFonts) {
    namespace fs = std::filesystem;
    // The program folder alone: the system files are the package's.
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(stage))
        if (e.path() != app.parent_path() && *e.path().lexically_relative(app).begin() == "..")
            outside.push_back(e.path().string());
    EXPECT_EQ(outside, std::vector<std::string>{}) << "installed outside the prefix";
    for (const char* f : {"OrluneHID", "app-ver-info", "images/logo.png", "dependencies/onnxruntime/libonnxruntime.so.1",
                          "dependencies/opencv/libOrluneCapture.so", "dependencies/opencv/libOrluneWindows.so",
                          "eyetracking/GazeDriver/driver.vrdrivermanifest",
                          "steamvr/OrluneSteamVR/driver.vrdrivermanifest"})
        EXPECT_TRUE(fs::is_regular_file(app / f)) << f;
    // Folders and the program 0755, all else 0644 (the install ran under umask 077); the fonts
    // are links to Debian's font files, and no other file is a link.
    std::vector<fs::path> all{app};
    for (const auto& e : fs::recursive_directory_iterator(app)) all.push_back(e.path());
    for (const fs::path& p : all) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        if (p.parent_path() == app / "fonts") {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;
            EXPECT_TRUE(fs::read_symlink(p).string().starts_with("/usr/share/fonts/")) << p;
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
            continue;
        }
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        const bool executable = S_ISDIR(st.st_mode) || p == app / "OrluneHID";
        EXPECT_EQ(st.st_mode & 07777, executable ? 0755u : 0644u) << p;
    }
}

// The user's settings, log and caches go to the user's XDG folders; the settings written by the
// first run are what the second one reads; the program folder stays as installed.
TEST_F(InstalledProgram, KeepsTheUsersFilesInTheUsersFolders) {
    namespace fs = std::filesystem;
    const std::vector<std::string> installed = Entries(app);
    const fs::path settings = root.path() / "config/OrluneHID/orlune_settings.json";
    const fs::path log = root.path() / "state/OrluneHID/utility.log";

    auto first = StartAsUser({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    EXPECT_TRUE(Logged(log, "Updated window scale")) << ReadText(log);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    for (const fs::path& p : {settings, root.path() / "config/OrluneHID/imgui.ini", log,
                              root.path() / "cache/OrluneHID/font_atlas.cache"}) {
        EXPECT_TRUE(fs::is_regular_file(p)) << p << "\n" << ReadText(log);
        EXPECT_EQ(Owner(p), kNobody) << p;
    }

    // The second run reads what the first saved: it finds it wider than the user alone and
    // narrows it again, and leaves nothing aside as unreadable.
    ASSERT_TRUE(fs::is_regular_file(settings));
    const std::string saved = ReadText(settings);
    fs::permissions(settings, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    auto second = StartAsUser({"-startupLaunch"}, "second");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    EXPECT_TRUE(Logged(log, "Narrowed the settings file to mode 0600")) << ReadText(log);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
    EXPECT_EQ(ReadText(settings), saved);
    EXPECT_EQ(fs::status(settings).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(settings.string() + ".bad"));

    EXPECT_EQ(Entries(app), installed) << "the program folder changed";
}

// Each of the user's folders is swept at start for the temporaries that killed rewrites of the
// files kept there left; a temporary of a file that the program keeps in another folder, or a
// file that only looks like a temporary, stays.
TEST_F(InstalledProgram, AStartRemovesTheTemporariesOfKilledRewritesInTheUsersFolders) {
    namespace fs = std::filesystem;
    const std::string dead = DeadProcessId();
    ASSERT_FALSE(dead.empty());
    const fs::path config = root.path() / "config/OrluneHID", cache = root.path() / "cache/OrluneHID",
                   data = root.path() / "data/OrluneHID", models = data / "eyetracking/Models";
    for (const fs::path& folder : {config, cache, models}) fs::create_directories(folder);
    for (const fs::path& folder : {config, cache, data, data / "eyetracking", models})
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << folder;
    const std::vector<fs::path> stale = {
        config / (".orlune_settings.json." + dead + ".0.tmp"),
        cache / (".font_atlas.cache." + dead + ".0.tmp"),
        data / (".headset_memory_backup_SN1.json." + dead + ".1.tmp"),
        data / (".lighthouse_config_new.json." + dead + ".2.tmp"),
        models / (".y_eye.model." + dead + ".3.tmp"),
    };
    const std::vector<fs::path> kept = {
        data / (".orlune_settings.json." + dead + ".0.tmp"),
        config / (".font_atlas.cache." + dead + ".0.tmp"),
        cache / (".notes." + dead + ".1.tmp"),
    };
    for (const fs::path& f : stale) testsupport::WriteText(f, std::string(4096, 'x'));
    for (const fs::path& f : kept) testsupport::WriteText(f, "not the program's");

    auto first = StartAsUser({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    for (const fs::path& f : stale) EXPECT_TRUE(testsupport::WaitFor([&] { return !fs::exists(f); }, 30s)) << f;
    for (const fs::path& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// A home that cannot be made (here a file stands where the settings' base folder should be) is
// said in the log and in a box; the program then runs on.
TEST_F(InstalledProgram, AFolderItCannotMakeIsSaidAndTheProgramRunsOn) {
    testsupport::WriteText(root.path() / "not-a-folder", "");
    env["XDG_CONFIG_HOME"] = (root.path() / "not-a-folder").string();
    const std::filesystem::path log = root.path() / "state/OrluneHID/utility.log";
    const std::string line = "The folder " + (root.path() / "not-a-folder/OrluneHID").string() +
                             " for the settings cannot be made or written (Not a directory)";
    testsupport::X11Probe x(session->display());
    // Where the handler's entry may name this copy.
    auto first = StartAsUser({"-startupLaunch"}, "first", BelowClosedFolders());
    const Window box = WaitForErrorBox(x, *first);
    ASSERT_NE(box, 0u) << ReadText(root.path() / "first.out");
    EXPECT_NE(ReadText(root.path() / "first.out").find(line), std::string::npos) << ReadText(root.path() / "first.out");
    EXPECT_NE(ReadText(log).find(line), std::string::npos) << ReadText(log);
    // The link handler's default cannot be kept there either: said once, with why.
    EXPECT_EQ(testsupport::Count(ReadText(log), "The handler of voet: links is not registered: cannot read " +
                                                    (root.path() / "not-a-folder/mimeapps.list").string() +
                                                    ": Not a directory"),
              1)
        << ReadText(log);
    x.RequestClose(box);
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// A user without a runtime folder, whose folder in /tmp another user made first, keeps the lock
// and socket in a folder of their own (their state home): a second start hands over to the
// first and ends, and nothing lands in the program's folder.
TEST_F(InstalledProgram, WithoutARuntimeFolderAndWithAnotherUsersFolderInTmpOneInstanceHolds) {
    env.erase("XDG_RUNTIME_DIR");
    const std::vector<std::string> installed = Entries(app);
    std::vector<std::string> argv =
        InPrivateFolders({"/tmp"}, {}, "mkdir -m 0700 /tmp/orlune-65534 && chown 1234 /tmp/orlune-65534");
    argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto first = Start({"-startupLaunch"}, "first", true, argv);
    socket_folder = root.path() / "state/OrluneHID";
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    auto second = Start({}, "second", true,
                        {"setpriv", "nsenter", "-t", std::to_string(first->pid()), "-m", "-n", "setpriv", "--reuid=65534",
                         "--regid=65534", "--clear-groups"});
    const auto code = second->Wait(kStartTime);
    ASSERT_TRUE(code.has_value()) << "the second start runs on: " << ReadText(root.path() / "second.out");
    EXPECT_EQ(*code, 0) << ReadText(root.path() / "second.out");
    EXPECT_EQ(ReadText(root.path() / "second.out").find("already running"), std::string::npos)
        << ReadText(root.path() / "second.out");
    EXPECT_TRUE(first->Running());
    EXPECT_EQ(Owner(socket_folder / "com_vantorell_hmd_utility.lock"), kNobody);
    EXPECT_EQ(std::filesystem::status(socket_folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(Within(first->pid(), "/tmp/orlune-65534")));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_EQ(ReadText(root.path() / "first.out").find("not checking"), std::string::npos)
        << ReadText(root.path() / "first.out");
    EXPECT_EQ(Entries(app), installed) << "the program folder changed";
}

}  // namespace
