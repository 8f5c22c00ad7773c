// The real program in processes of its own, on a virtual display with a private session
// bus, with HOME, the XDG folders, the runtime folder and the working directory isolated.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/instance.h"
#include "core/entry.h"
#include "core/json.h"
#include "platform/screenshot.h"
#include "platform/session.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/fake_tray_host.h"
#include "tests/support/in_child.h"
#include "tests/support/machine_entries.h"
#include "tests/support/model_service.h"
#include "tests/support/namespaced_child.h"
#include "tests/support/png_file.h"
#include "tests/support/program_run.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11_pointer.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;

const char* const kTitle = "Vantorell Orlune Utility";
// Sanitizer builds start slowly (the Japanese glyphs are rasterised at start).
constexpr auto kStartTime = 120s;

// The id of a process that has ended, as a killed writer leaves it in its temporaries' names.
std::string DeadProcessId() {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    if (gone < 0) return {};
    ::waitpid(gone, nullptr, 0);
    return std::to_string(gone);
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        app = root.path() / "app";
        fs::create_directories(app);
        fs::copy_file(ORLUNE_EXECUTABLE, app / "OrluneHID");
        fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "fonts", app / "fonts");
        fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", app / "images");
        for (const char* d : {"home", "data", "config", "state", "cache", "etc-xdg", "cwd"})
            fs::create_directories(root.path() / d);
        runtime = root.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        session = std::make_unique<testsupport::DesktopSession>(root.path(), true, Screen(), Guest());
        ASSERT_TRUE(session->has_display());
        ASSERT_TRUE(session->has_bus());

        env = testsupport::CurrentEnvironment();
        env["HOME"] = (root.path() / "home").string();
        env["XDG_DATA_HOME"] = (root.path() / "data").string();
        env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
        env["XDG_STATE_HOME"] = (root.path() / "state").string();
        env["XDG_CACHE_HOME"] = (root.path() / "cache").string();
        env["XDG_CONFIG_DIRS"] = (root.path() / "etc-xdg").string();
        env["XDG_RUNTIME_DIR"] = runtime.string();
        env["DISPLAY"] = session->display();
        env["DBUS_SESSION_BUS_ADDRESS"] = session->bus_address();
        env["NO_AT_BRIDGE"] = "1";
        testsupport::MakeGLibWarningsFatal(env);
        env.erase("WAYLAND_DISPLAY");
        // Copies of the suppressions beside the test's files, readable by the other user of
        // the elevation test wherever the source tree lies.
        const auto readable_copy = [&](const fs::path& from) {
            const fs::path to = root.path() / from.filename();
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
            return to.string();
        };
        std::string& tsan = env["TSAN_OPTIONS"];
        const size_t at = tsan.find("suppressions=");
        if (at != std::string::npos) {
            const size_t end = tsan.find(':', at);
            const std::string from = tsan.substr(at + 13, end == std::string::npos ? end : end - at - 13);
            tsan.replace(at + 13, from.size(), readable_copy(from));
        }
#if defined(__SANITIZE_ADDRESS__)
        testsupport::CheckLeaksInRuns(env, readable_copy(ORLUNE_SOURCE_DIR "/tests/support/lsan.supp"),
                                      testsupport::GlDriverLibrary(session->display()));
#endif
    }

    // A copy given a file capability runs in the C library's secure mode, which ignores the
    // preload, and a copy that the program starts gets none: the copy itself names the runtime
    // and the GL driver first among its libraries, so that the driver stays loaded and its leaks
    // are named as in every other run.
    void KeepTheGlDriverInTheCopy() { KeepTheGlDriverIn(app / "OrluneHID"); }
    void KeepTheGlDriverIn([[maybe_unused]] const std::filesystem::path& copy) {
#if defined(__SANITIZE_ADDRESS__)
        const std::string driver = testsupport::GlDriverLibrary(session->display());
        const std::string runtime = testsupport::LoadedLibrary("libasan.so");
        ASSERT_FALSE(driver.empty() || runtime.empty());
        // Each addition goes first: the runtime last, so that it leads.
        for (const std::string& library : {driver, runtime}) {
            ChildProcess patch;
            // The tool runs as the test does: the runs' preload is for the program alone.
            ASSERT_TRUE(patch.Start({"patchelf", "--add-needed", library, copy.string()},
                                    testsupport::CurrentEnvironment(), root.path() / "cwd",
                                    root.path() / "patchelf.log"));
            const auto done = patch.Wait(60s);
            ASSERT_TRUE(done && *done == 0) << ReadText(root.path() / "patchelf.log");
        }
#endif
    }

    // Every run's output (name.out) is free of sanitizer reports and GLib warnings, whatever
    // status it ended with.
    void TearDown() override {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root.path(), ec)) {
            if (entry.path().extension() != ".out") continue;
            const std::string output = ReadText(entry.path());
            for (const std::string& report : {testsupport::SanitizerReport(output), testsupport::GLibWarning(output)})
                EXPECT_EQ(report, "") << entry.path().filename().string() << ":\n" << output;
        }
    }

    virtual std::string Screen() const { return "1280x1024x24"; }
    // The user whom the tests run the program as: the session bus admits it and listens in its
    // runtime folder too. Root's runs find their bus there alone: their environment names none.
    virtual std::optional<testsupport::BusGuest> Guest() const { return testsupport::BusGuest{0, runtime}; }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& name,
                                        bool with_display = true, std::vector<std::string> argv = {}) {
        auto child = std::make_unique<ChildProcess>();
        // Never outlives a test process that dies. A run as root is in the test's network of
        // loopback alone, as every run in private folders is: nothing it sends leaves the machine.
        if (argv.empty() && ::geteuid() == 0) argv = {"setpriv", "nsenter", "--net=" + Network().path()};
        if (argv.empty()) argv = {"setpriv"};
        argv.insert(argv.begin() + 1, {"--pdeathsig", "KILL"});
        argv.push_back((app / "OrluneHID").string());
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::Environment e = env;
        if (!with_display) e.erase("DISPLAY");
        EXPECT_TRUE(child->Start(argv, e, root.path() / "cwd", root.path() / (name + ".out")));
        return child;
    }

    // The first mapped message box ("Error") while child runs; 0 when none came.
    Window WaitForErrorBox(testsupport::X11Probe& x, ChildProcess& child) {
        for (int i = 0; i < 1200 && child.Running(); ++i) {
            for (Window w : x.FindAll("Error"))
                if (x.Mapped(w)) return w;
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    // The instance's socket: in socket_folder when set, else in root's folder under /run when
    // the program runs in a namespace of its own (see Within), else in the runtime folder.
    std::filesystem::path Socket() const {
        const std::filesystem::path folder =
            !socket_folder.empty() ? socket_folder : namespaced_pid ? "/run/user/0" : runtime;
        return (namespaced_pid ? Within(namespaced_pid, folder) : folder) / "com_vantorell_hmd_utility.sock";
    }
    std::filesystem::path socket_folder;

    // A start in a mount namespace of its own with an empty tmpfs over each of folders (root's
    // home, /tmp, /run), the test's folder bound back where it was: what the program puts there
    // never reaches the machine. Each of binds (a folder of the test's, where the program sees it)
    // is bound over last; setup (shell commands) runs there before the program. A tmpfs is 0700,
    // /tmp's open to all as ever, unless given as "folder=mode". Its network is the test's
    // loopback alone (Network()): nothing it sends, root's own requests among them, leaves the
    // machine; the display's socket is bound back into its /tmp.
    std::vector<std::string> InPrivateFolders(
        const std::vector<std::string>& folders,
        const std::vector<std::pair<std::filesystem::path, std::string>>& binds = {},
        const std::string& setup = "") const {
        const auto name = [](const std::string& given) { return given.substr(0, given.find('=')); };
        const bool tmp =
            std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return name(f) == "/tmp"; });
        std::string script = (tmp ? DisplayHeld() : "") + "cd \"$0\" && ";
        for (const std::string& given : folders) {
            const size_t equals = given.find('=');
            const std::string f = name(given);
            const std::string mode = equals != std::string::npos ? given.substr(equals + 1)
                                     : f == "/tmp"               ? "1777"
                                                                 : "0700";
            script += "mount -t tmpfs -o mode=" + mode + " tmpfs '" + f + "' && ";
        }
        script += "mkdir -p \"$0\" && mount -c --bind . \"$0\" && ";
        if (tmp) script += DisplayBoundBack();
        for (const auto& [from, at] : binds)
            script += "mount --bind '" + from.string() + "' '" + at + "' && ";
        if (std::find(folders.begin(), folders.end(), "/run") != folders.end()) script += RootsSessionBus();
        script += setup + (setup.empty() ? "" : " && ") + "exec \"$@\"";
        const std::string network = "--net=" + Network().path();
        return {"setpriv", "nsenter", network, "unshare",           "-m", "--propagation", "private",
                "sh",      "-c",      script,  root.path().string()};
    }
    // A start in a namespace where every folder above the test's folder is root's and closed to
    // others (a tmpfs of root's, 0755, over the first folder of its path, such as /tmp, open to
    // all): a copy there is one that nobody but its user and root could ever put at its path, as
    // the desktop entries that outlive it ask. Needs root.
    std::vector<std::string> BelowClosedFolders() const {
        return InPrivateFolders({"/" + std::next(root.path().begin())->string() + "=0755"});
    }
    // Shell commands around an empty tmpfs over /tmp: the display's socket folder, held before,
    // is bound back after (a network of the test's reaches the display by that path alone).
    static std::string DisplayHeld() {
        return std::filesystem::is_directory("/tmp/.X11-unix") ? "exec 3</tmp/.X11-unix && " : "";
    }
    static std::string DisplayBoundBack() {
        return std::filesystem::is_directory("/tmp/.X11-unix")
                   ? "mkdir -m 1777 /tmp/.X11-unix && mount -c --bind /proc/self/fd/3 /tmp/.X11-unix && "
                     "exec 3<&- && "
                   : "";
    }
    // The network of the test's runs in private folders: loopback alone, made at the first such run
    // unless the test made one with what it serves there.
    const testsupport::LoopbackNetwork& Network() const {
        if (!network) network = std::make_unique<testsupport::LoopbackNetwork>();
        EXPECT_TRUE(network->ok()) << "no network of the test's own";
        return *network;
    }
    mutable std::unique_ptr<testsupport::LoopbackNetwork> network;
    // Shell commands that give a session of root's own the test's bus, in an empty /run of a
    // namespace: a root run's environment names none.
    std::string RootsSessionBus() const {
        const std::string& bus = session->bus_address();
        if (bus.rfind("unix:path=", 0) != 0) return {};
        return "mkdir -p -m 0700 /run/user/0 && touch /run/user/0/bus && mount --bind '" +
               bus.substr(10, bus.find(',') - 10) + "' /run/user/0/bus && ";
    }
    // What the namespaced program at pid sees at path.
    static std::filesystem::path Within(int pid, const std::filesystem::path& path) {
        return "/proc/" + std::to_string(pid) + "/root" + path.string();
    }
    int namespaced_pid = 0;
    // The program file that a start in a namespace of its own ends by running, as the test sees it.
    virtual std::filesystem::path NamespacedProgram() const { return app / "OrluneHID"; }
    // Run as root, the program keeps its files in the XDG folders, never beside the executable.
    std::filesystem::path LogPath() const { return root.path() / "state/OrluneHID/utility.log"; }
    std::filesystem::path SettingsPath() const {
        return root.path() / "config/OrluneHID/orlune_settings.json";
    }

    // A text value of the settings file; empty when it is not there (yet).
    static std::string SavedSetting(const std::filesystem::path& file, const char* name) {
        std::string error;
        return Json::parse(ReadText(file), error)[name].string_value();
    }

    // Sends a command as the user who owns the socket: each side talks only to its own user
    // (or root).
    bool Send(const std::string& command, std::chrono::milliseconds timeout) const {
        struct stat st {};
        if (::stat(Socket().c_str(), &st) != 0 || st.st_uid == ::geteuid())
            return platform::SendInstanceCommand(Socket(), command, timeout);
        return testsupport::InChild([&] {
                   return testsupport::BecomeUser(st.st_uid) && platform::SendInstanceCommand(Socket(), command, timeout)
                              ? 0
                              : 1;
               }) == 0;
    }

    // The running instance answers on its socket once its start-up is through. The one in a
    // namespace of its own is asked only once it is there: until then its socket's path is the
    // machine's, where another copy of the program may answer.
    bool WaitUntilServing(ChildProcess& child) {
        if (namespaced_pid == child.pid() &&
            !testsupport::WaitUntilInItsNamespace(child, NamespacedProgram(), kStartTime))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + kStartTime;
        while (std::chrono::steady_clock::now() < deadline && child.Running()) {
            if (Send("ping", 1s)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    Window WaitForWindow(testsupport::X11Probe& x, bool mapped) {
        for (int i = 0; i < 600; ++i) {  // 30 s
            Window w = x.Find(kTitle);
            if (w && x.Mapped(w) == mapped) return w;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // A started instance serving, with its window mapped, and where that window lies.
    struct Shown {
        Window window = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };
    void WaitUntilShown(ChildProcess& child, const std::string& name, testsupport::X11Probe& x, Shown& shown) {
        ASSERT_TRUE(WaitUntilServing(child)) << ReadText(root.path() / (name + ".out"));
        ASSERT_TRUE(x.ok());
        shown.window = WaitForWindow(x, true);
        ASSERT_NE(shown.window, 0u);
        ASSERT_TRUE(x.Geometry(shown.window, shown.x, shown.y, shown.width, shown.height));
    }

    void ExpectCleanExit(ChildProcess& child, const std::string& name) {
        auto code = child.Wait(60s);
        ASSERT_TRUE(code.has_value()) << name << " did not end";
        EXPECT_EQ(*code, 0) << ReadText(root.path() / (name + ".out"));
    }

    // Whether the process holds a GL driver: its threads (the rasteriser's, the shader cache's),
    // and, unless the run keeps the driver loaded for the leak checker from its start, Mesa's
    // *_dri.so mapped or the code of the LLVM it pulls in resident (LLVM itself is never
    // unloaded once loaded).
    bool HoldsGlDriver(int pid) const {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
            const std::string name = ReadText(task.path() / "comm");
            if (name.rfind("llvmpipe-", 0) == 0 || name.find(":disk$") != std::string::npos) return true;
        }
        const auto preload = env.find("LD_PRELOAD");
        if (preload != env.end() && preload->second.find("_dri.so") != std::string::npos) return false;
        std::ifstream smaps(proc + "/smaps");
        bool llvm_code = false;
        std::string line;
        while (std::getline(smaps, line)) {
            std::istringstream fields(line);
            std::string first, second;
            fields >> first >> second;
            if (first.empty()) continue;
            if (first.back() != ':') {  // a mapping: range, permissions, offset, device, inode, path
                if (line.find("_dri.so") != std::string::npos) return true;
                llvm_code = second == "r-xp" && line.find("/libLLVM") != std::string::npos;
            } else if (llvm_code && first == "Rss:" && std::stoul(second) > 0) {
                return true;
            }
        }
        return false;
    }

    // The environment process pid was started with, entry by entry.
    static std::multiset<std::string> EnvironmentOf(int pid) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
        std::multiset<std::string> entries;
        std::string entry;
        while (std::getline(environ, entry, '\0')) entries.insert(entry);
        return entries;
    }
    // The entries of the environment this test gives the program; a program that it starts
    // gets them without LD_PRELOAD.
    std::multiset<std::string> Given(bool to_a_child) const {
        std::multiset<std::string> entries;
        for (const auto& [name, value] : env)
            if (!to_a_child || name != "LD_PRELOAD") entries.insert(name + "=" + value);
        return entries;
    }

    // Whether the mapped window w shows drawn text within a few seconds.
    static bool WindowDraws(testsupport::X11Probe& x, Window w) {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        if (!x.Geometry(w, wx, wy, ww, wh)) return false;
        return testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 20; }, 30s);
    }

    // Every entry below folder with its type, mode, owner, size and change time.
    static std::vector<std::string> Entries(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            out.push_back(entry.path().string() + " " + std::to_string(st.st_mode) + " " +
                          std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The descriptors beyond the standard streams that process pid holds without O_CLOEXEC
    // (number and target): a library's own fork and exec would hand each to the program it runs.
    static std::vector<std::string> KeptAcrossExec(int pid) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        std::vector<std::string> kept;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
            const std::string fd = entry.path().filename().string();
            if (fd == "0" || fd == "1" || fd == "2") continue;
            const std::string info = ReadText(proc / "fdinfo" / fd);
            const size_t at = info.find("flags:");
            if (at == std::string::npos) continue;  // closed since it was listed
            if ((std::stoul(info.substr(at + 6), nullptr, 8) & 02000000) == 0)  // O_CLOEXEC
                kept.push_back(fd + " " + std::filesystem::read_symlink(entry.path(), ec).string());
        }
        return kept;
    }

    testsupport::TempDir root;
    std::filesystem::path app, runtime;
    std::unique_ptr<testsupport::DesktopSession> session;
    testsupport::Environment env;
};

TEST_F(Program, OpensItsWindowHidesOnCloseAndExitsOnCommand) {
    if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    // Below /tmp, open to all, a copy gets no entries: as root, it runs where the folders above
    // it are closed.
    const bool closed = ::geteuid() == 0;
    auto first = Start({}, "first", true, closed ? BelowClosedFolders() : std::vector<std::string>{});
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    const Window w = shown.window;
    const int wx = shown.x, wy = shown.y, ww = shown.width, wh = shown.height;
    EXPECT_EQ(ww, 600);
    EXPECT_EQ(wh, 690);
    EXPECT_EQ(wx, 1280 / 2 - 300);  // centred on the screen
    EXPECT_EQ(wy, 1024 / 2 - 345);
    EXPECT_EQ(x.IconWidth(w), 64);

    // A screenshot for review, once the window has drawn its page.
    EXPECT_TRUE(testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 40; }))
        << "the window never drew its page";
    const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window.png";
    std::filesystem::create_directories(shot.parent_path());
    std::string error;
    EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
    std::cout << "screenshot: " << shot.string() << std::endl;
    // The window has drawn its text: the font atlas reached the GPU.
    EXPECT_GT(x.CountBrightPixels(wx, wy, ww, wh, 200), 20);

    // Nothing it holds, the lock and the log among them, is handed to a program it starts.
    EXPECT_EQ(KeptAcrossExec(first->pid()), std::vector<std::string>{});
    // Run as root, it is in the test's network of loopback alone.
    EXPECT_TRUE(::geteuid() != 0 || Network().Holds(first->pid()));

    // Registered on the way: the voet handler, but no autostart entry, since root's login must
    // not run a program that others may change (its fonts lead out of its folder). Below /tmp
    // (the user's run) neither.
    if (closed) {
        EXPECT_NE(ReadText(root.path() / "data/applications/orlune-voet.desktop")
                      .find((app / "OrluneHID").string()),
                  std::string::npos);
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return ReadText(LogPath()).find("Autostart entry not created: ") != std::string::npos; },
            30s))
            << ReadText(LogPath());
    } else {
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                return ReadText(LogPath()).find("No desktop entry names this program") != std::string::npos;
            },
            30s))
            << ReadText(LogPath());
        EXPECT_FALSE(std::filesystem::exists(root.path() / "data/applications/orlune-voet.desktop"));
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "config/autostart/OrluneHID.desktop"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc-xdg/autostart/OrluneHID.desktop"));
    EXPECT_TRUE(std::filesystem::exists(LogPath()));

    // The tray is in the host's hands once the host has read its item.
    ASSERT_TRUE(tray.WaitForItem(30s));
    x.RequestClose(w);
    EXPECT_EQ(WaitForWindow(x, false), w) << "closing hides the window";
    EXPECT_TRUE(first->Running());
    EXPECT_NE(ReadText(LogPath()).find("Closing the window hides it into the tray"), std::string::npos);

    // Toggle (the tray's 2002) shows it again, then exit (2001) ends the program.
    EXPECT_TRUE(Send(platform::kInstanceToggle, 10s));
    EXPECT_NE(WaitForWindow(x, true), 0u);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(Program, TrayMenuFollowsTheWindowAndItsExitEndsTheProgram) {
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    ASSERT_TRUE(tray.WaitForItem(30s));
    using Entries = std::vector<std::string>;
    auto labels = [&] {
        Entries out;
        for (const auto& [id, label] : tray.Entries()) out.push_back(label);
        return out;
    };
    // The menu may be published a moment after the item.
    EXPECT_TRUE(testsupport::WaitFor([&] { return labels() == Entries{"Open Utility...", "Exit..."}; }, 10s))
        << testing::PrintToString(labels());

    // Hidden in the tray it has no window and no GL driver loaded.
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.Find(kTitle), 0u);
    EXPECT_FALSE(HoldsGlDriver(first->pid()));

    // "Open Utility..." makes the window, shows it and draws its page; the entry then offers to
    // hide it.
    ASSERT_TRUE(tray.Click(tray.Entries().at(0).first));
    const Window w = WaitForWindow(x, true);
    ASSERT_NE(w, 0u);
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
    EXPECT_EQ(ww, 600);
    EXPECT_EQ(wh, 690);
    EXPECT_EQ(wx, 1280 / 2 - 300);  // centred as a window made at start is
    EXPECT_EQ(wy, 1024 / 2 - 345);
    EXPECT_EQ(x.IconWidth(w), 64);
    EXPECT_TRUE(WindowDraws(x, w));
    EXPECT_TRUE(HoldsGlDriver(first->pid()));
    Entries now;
    testsupport::WaitFor([&] { return (now = labels()) == Entries{"Hide Utility...", "Exit..."}; });
    EXPECT_EQ(now, (Entries{"Hide Utility...", "Exit..."}));

    // Closed into the tray, the window idles there; "Exit..." ends the program from that rest.
    x.RequestClose(w);
    EXPECT_NE(WaitForWindow(x, false), 0u);
    EXPECT_TRUE(testsupport::WaitFor([&] { return labels() == Entries{"Open Utility...", "Exit..."}; }, 10s));
    // "Exit..." ends the program at once: it may be gone before it answers the click.
    const bool answered = tray.Click(tray.Entries().at(1).first);
    ASSERT_TRUE(answered || first->Wait(20s).has_value()) << "the click reached no program";
    // A failure bound only, for a sanitizer build on a loaded machine: the wake itself is the
    // frame loop's test.
    EXPECT_TRUE(first->Wait(20s).has_value()) << "still running 20 s after Exit...";
    ExpectCleanExit(*first, "first");
}

// Closed into the tray, the window gives back its window, GL context, renderer and with them
// the GL driver once it has stayed hidden a few seconds; shown again it is drawn as it was,
// logo and text included.
TEST_F(Program, AWindowClosedIntoTheTrayLetsGoOfTheGlDriverAndComesBackDrawn) {
    ASSERT_TRUE(platform::WarpPointer(session->display(), 0, 0));  // nothing on the page is hovered
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    const auto picture = [&] { return x.Capture(shown.x, shown.y, shown.width, shown.height); };
    // Drawn, and settled: two looks in a row see the same page.
    std::vector<std::uint32_t> drawn;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            std::vector<std::uint32_t> now = picture();
            const bool settled = x.CountBrightPixels(shown.x, shown.y, shown.width, shown.height, 200) > 20 &&
                                 now == drawn;
            drawn = std::move(now);
            return settled;
        },
        30s));
    ASSERT_TRUE(HoldsGlDriver(first->pid()));
    ASSERT_TRUE(tray.WaitForItem(30s));

    // Twice closed and shown again; the third time the program ends while released.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        x.RequestClose(x.Find(kTitle));
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.Find(kTitle) == 0 && !HoldsGlDriver(first->pid()); }, 60s))
            << "the hidden window and the GL driver stay";
        ASSERT_TRUE(first->Running());
        if (round == 2) break;

        auto again = Start({}, "again");
        ExpectCleanExit(*again, "again");
        const Window w = WaitForWindow(x, true);
        ASSERT_NE(w, 0u);
        int wx = 0, wy = 0, ww = 0, wh = 0;
        ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
        EXPECT_EQ(wx, shown.x);
        EXPECT_EQ(wy, shown.y);
        EXPECT_EQ(ww, shown.width);
        EXPECT_EQ(wh, shown.height);
        EXPECT_EQ(x.IconWidth(w), 64);
        EXPECT_TRUE(testsupport::WaitFor([&] { return picture() == drawn; }, 30s)) << "the page as it was drawn";
    }

    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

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

// With no tray host a hidden window could come back only from another start: closing the window
// ends the program as "Exit..." does, and leaves nothing a next start would meet. A host
// that appears later takes the tray, and closing hides the window again.
TEST_F(Program, AWindowCloseEndsTheProgramWithoutATrayHostAndHidesItWithOne) {
    testsupport::X11Probe x(session->display());
    {
        auto first = Start({}, "first");
        Shown shown;
        ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
        // The close alone ends it: nothing else asks it to. How fast is no matter for a test under
        // a sanitizer on a loaded machine.
        x.RequestClose(shown.window);
        ExpectCleanExit(*first, "first");
        EXPECT_FALSE(std::filesystem::exists(Socket()));
        platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
        EXPECT_TRUE(next.TryAcquire());
        EXPECT_NE(ReadText(LogPath()).find("closing the window ends the utility"), std::string::npos);
    }
    auto second = Start({}, "second");
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*second, "second", x, shown));
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    ASSERT_TRUE(tray.WaitForItem(30s));
    x.RequestClose(shown.window);
    EXPECT_EQ(WaitForWindow(x, false), shown.window);
    EXPECT_TRUE(second->Running());
    EXPECT_NE(ReadText(LogPath()).find("Closing the window hides it into the tray"), std::string::npos);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
}

// A closed terminal or the end of the session (SIGHUP), Ctrl+C (SIGINT) and a plain termination
// (SIGTERM) end the program as "Exit..." does: its socket goes and its lock is free.
TEST_F(Program, EachTerminationSignalEndsTheProgramInOrder) {
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto first = Start({"-startupLaunch"}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        first->Signal(signal);
        ExpectCleanExit(*first, "first");
        EXPECT_FALSE(std::filesystem::exists(Socket()));
        platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
        EXPECT_TRUE(next.TryAcquire());
    }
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

// Without root rights and without the autostart entry, the program asks pkexec to run its
// privileged helper mode for the entry and goes on running as the user, whatever the answer.
// Here a fake pkexec records its arguments and either refuses or runs the helper.
class ProgramAsUser : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "starting the program as another user needs root";
        if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
        namespace fs = std::filesystem;
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        for (const char* d : {"app", "home", "data", "config", "state", "cache", "etc-xdg", "cwd", "run"})
            ASSERT_EQ(::chown((root.path() / d).c_str(), kNobody, kNobody), 0);
        env["PATH"] = pkexec.folder().string() + ":/usr/bin:/bin";
    }
    std::optional<testsupport::BusGuest> Guest() const override { return testsupport::BusGuest{kNobody, runtime}; }

    std::filesystem::path Entry() const { return root.path() / "etc-xdg/autostart/OrluneHID.desktop"; }

    // Run as the user; within the start of within, when given (e.g. BelowClosedFolders()).
    std::unique_ptr<ChildProcess> StartAsUser(const std::vector<std::string>& args, const std::string& name,
                                              std::vector<std::string> within = {}) {
        const std::vector<std::string> as_user{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        within.insert(within.end(), as_user.begin(), as_user.end());
        return Start(args, name, true, within);
    }

    // folder and everything below it become the user's.
    static void GiveToUser(const std::filesystem::path& folder) {
        ASSERT_EQ(::lchown(folder.c_str(), kNobody, kNobody), 0) << folder;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }

    static uid_t Owner(const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }

    static constexpr uid_t kNobody = 65534;
    testsupport::FakePkexec pkexec{root.path() / "bin"};
};

// A GLib warning ends a run as the user (a root run's, on root's short list, fails the test from
// its output): here a misspelt property planted in a program of ours, run with the environment
// that the program gets.
TEST_F(ProgramAsUser, AGLibWarningEndsARunAsTheUser) {
    const std::filesystem::path plant = app / "planted_fault";
    std::filesystem::copy_file(ORLUNE_PLANTED_FAULT, plant);
    ChildProcess run;
    ASSERT_TRUE(run.Start({"setpriv", "--pdeathsig", "KILL", "--reuid=65534", "--regid=65534", "--clear-groups",
                           plant.string(), "misspelt-property"},
                          env, root.path() / "cwd", root.path() / "plant.out"));
    const auto code = run.Wait(60s);
    ASSERT_TRUE(code.has_value());
    const std::string output = ReadText(root.path() / "plant.out");
    std::filesystem::remove(root.path() / "plant.out");  // its warning is the point
    EXPECT_NE(*code, 0) << output;
    EXPECT_NE(output.find("enbled"), std::string::npos) << output;
    EXPECT_EQ(output.find("label set"), std::string::npos) << "ran on past the warning:\n" << output;
}

// A copy given a file capability runs in the C library's secure mode, as a set-user-ID one
// does: it starts once, with the environment it was given, and draws.
TEST_F(ProgramAsUser, ACopyWithAFileCapabilityStartsOnceAndDraws) {
    ASSERT_NO_FATAL_FAILURE(KeepTheGlDriverInTheCopy());
    ChildProcess setcap;
    ASSERT_TRUE(setcap.Start({"setcap", "cap_net_bind_service+ep", (app / "OrluneHID").string()}, env,
                             root.path() / "cwd", root.path() / "setcap.out"));
    const auto set = setcap.Wait(30s);
    ASSERT_TRUE(set && *set == 0) << ReadText(root.path() / "setcap.out");
    auto first = StartAsUser({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    // The capability took effect (bit 10), and the process is the one that was started.
    const std::string status = ReadText("/proc/" + std::to_string(first->pid()) + "/status");
    EXPECT_NE(status.find("CapEff:\t0000000000000400"), std::string::npos) << status;
    EXPECT_EQ(EnvironmentOf(first->pid()), Given(false));
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// A copy of the program in a folder that its user may change is one the root helper refuses to
// name for every user's login: the program writes the user's own entry, asks nobody for a
// password, and runs on as its user.
TEST_F(ProgramAsUser, AUsersOwnCopyGetsTheUsersEntryAndAsksNobody) {
    const auto Logged = [&](const std::string& line) {
        return testsupport::WaitFor(
            [&] { return ReadText(app / "utility.log").find(line) != std::string::npos; }, 30s);
    };
    const std::filesystem::path user_entry = root.path() / "config/autostart/OrluneHID.desktop";
    pkexec.Answer("exec \"$@\"");
    auto first = StartAsUser({}, "first", BelowClosedFolders());
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    EXPECT_TRUE(Logged("Created the autostart entry of this user, " + user_entry.string() + " (not for all users: " +
                       app.string() + " belongs to user 65534)"))
        << ReadText(app / "utility.log");
    const std::string text = ReadText(user_entry);
    EXPECT_EQ(testsupport::Count(text, "\nExec="), 1) << text;
    EXPECT_NE(text.find("\nExec=" + platform::DesktopExecLine(app / "OrluneHID", "-startupLaunch") + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=" + (app / "OrluneHID").string() + "\n"), std::string::npos) << text;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(user_entry.c_str());
    EXPECT_NE(info, nullptr) << "GLib does not load " << text;
    if (info) g_object_unref(info);
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    EXPECT_FALSE(std::filesystem::exists(Entry()));
    EXPECT_TRUE(first->Running());
    // Everything this instance made is the user's.
    EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(app / "orlune_settings.json"); }, 30s));
    for (const std::filesystem::path& p : {app / "orlune_settings.json", app / "utility.log", Socket(), user_entry})
        EXPECT_EQ(Owner(p), kNobody) << p;
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");

    // With the entry in any folder that a desktop starts entries from, nothing is written and
    // nobody is asked: here the second folder of the list, as where the root helper writes is
    // not the first.
    std::filesystem::remove(user_entry);
    testsupport::WriteText(Entry(), "[Desktop Entry]\nType=Application\nName=OrluneHID\n");
    env["XDG_CONFIG_DIRS"] = (root.path() / "xdg-first").string() + ":" + (root.path() / "etc-xdg").string();
    auto third = StartAsUser({"-startupLaunch"}, "third", BelowClosedFolders());
    ASSERT_TRUE(WaitUntilServing(*third)) << ReadText(root.path() / "third.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*third, "third");
    EXPECT_FALSE(pkexec.Started());
    EXPECT_FALSE(std::filesystem::exists(user_entry));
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

// A copy that someone else could change, or put at its path once it is gone, run by the user:
// it runs, but no entry of the user's desktop names it (the login, a voet: link, the
// notifications' sender would run that other user's file as this user), and one line of the log
// says why: another user's copy, and the user's own 0700 copy in a sticky folder open to all,
// as /tmp is (a clean-up of old files removes it, and anyone may make that path first).
TEST_F(ProgramAsUser, ACopyAnotherUserCouldChangeRunsWithoutAnyEntry) {
    namespace fs = std::filesystem;
    const fs::path shared = root.path() / "shared", own = shared / "app";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const struct {
        const char* name;
        std::function<void()> make;
        fs::path copy;
        std::string why;
        fs::path log;  // a copy of the user's own keeps its files beside itself
    } cases[] = {
        {"another user's copy", [&] { ASSERT_EQ(::chown(app.c_str(), 1234, 1234), 0); }, app,
         app.string() + " belongs to user 1234", root.path() / "state/OrluneHID/utility.log"},
        {"the user's own copy in a sticky folder open to all",
         [&] {
             fs::rename(app, own);
             ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
             fs::permissions(own, fs::perms::owner_all);
         },
         own, "group or others may write " + shared.string(), own / "utility.log"},
    };
    pkexec.Answer("exec \"$@\"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.make());
        app = c.copy;
        const std::string name = c.copy == own ? "own" : "other";
        auto first = StartAsUser({}, name);
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / (name + ".out"));
        const std::string said =
            "No desktop entry names this program (URL scheme, notifications, autostart): "
            "another user could change this copy (" +
            c.why + ")";
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return ReadText(c.log).find("Updated window scale") != std::string::npos; }, kStartTime))
            << ReadText(c.log);
        EXPECT_EQ(testsupport::Count(ReadText(c.log), said), 1) << ReadText(c.log);
        for (const char* other : {"Autostart entry", "autostart entry of this user",
                                  "Notifications are not shown", "is not registered"})
            EXPECT_EQ(ReadText(c.log).find(other), std::string::npos) << other << "\n" << ReadText(c.log);
        EXPECT_TRUE(first->Running());
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, name);
        for (const fs::path& entry : {root.path() / "config/autostart/OrluneHID.desktop",
                                      root.path() / "data/applications/orlune-voet.desktop",
                                      root.path() / "data/applications/com.vantorell.OrluneUtility.desktop",
                                      root.path() / "config/mimeapps.list", Entry()})
            EXPECT_FALSE(fs::exists(entry)) << entry;
        EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    }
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

// A user with SteamVR in its default folder: the program finds it valid, registers nothing on
// its own (the add-on waits for the user's OK), asks vrpathreg for SteamVR's configuration
// folder and keeps it in its settings file (beside the user's own copy).
TEST_F(ProgramAsUser, FindsSteamVRInTheDefaultFolderAndLearnsItsConfigurationFolder) {
    const std::filesystem::path steam = root.path() / "home" / ".local" / "share" / "Steam";
    testsupport::FakeSteamVR steamvr(steam / "steamapps" / "common" / "SteamVR", steam / "config");
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"motionSmoothing": true}})");
    GiveToUser(root.path() / "home");
    auto first = StartAsUser({}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    std::string saved;
    const bool learnt = testsupport::WaitFor(
        [&] {
            saved = SavedSetting(app / "orlune_settings.json", "steam_config_path");
            return !saved.empty();
        },
        kStartTime);
    EXPECT_TRUE(learnt);
    EXPECT_EQ(saved, steamvr.Config().string());
    // Wait for the round's driver checks too, then look at every call the tool got.
    testsupport::WaitFor([&] { return steamvr.Calls("vrpathreg").size() >= 3; }, 30s);
    const auto calls = steamvr.Calls("vrpathreg");
    EXPECT_GE(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.args, std::vector<std::string>{"show"});
    EXPECT_TRUE(steamvr.Registered().empty());
    EXPECT_TRUE(steamvr.Calls("vrcmd").empty());
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// Run as root with a user's environment kept (sudo -E, su -m), the program runs none of that
// user's SteamVR tools: not from the default folder of the user's HOME, which root's settings
// do not keep, nor in a later start with root's own environment from the user's folder that
// root's settings name (the picker can, and so did older copies). Root's own SteamVR, in its
// home and root's alone, is used. Root's home is a folder of the test bound over it.
TEST_F(ProgramAsUser, AsRootItRunsNoSteamVRToolOfAUser) {
    namespace fs = std::filesystem;
    const fs::path steam = root.path() / "home/.local/share/Steam";
    testsupport::FakeSteamVR users(steam / "steamapps/common/SteamVR", steam / "config");
    GiveToUser(root.path() / "home");
    const fs::path roots_home = root.path() / "roots-home";
    fs::create_directory(roots_home);
    fs::permissions(roots_home, fs::perms::owner_all);
    const fs::path settings = roots_home / ".config/OrluneHID/orlune_settings.json";
    const fs::path log = roots_home / ".local/state/OrluneHID/utility.log";
    const std::string roots_steamvr =
        testsupport::RootsHome() + "/.local/share/Steam/steamapps/common/SteamVR";
    const auto start_as_root = [&](const std::string& name) {
        auto child =
            Start({}, name, true, InPrivateFolders({"/tmp", "/run"}, {{roots_home, testsupport::RootsHome()}}));
        namespaced_pid = child->pid();
        return child;
    };
    const auto run_until = [&](const std::string& name, const std::function<bool()>& reached) {
        auto child = start_as_root(name);
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(testsupport::WaitFor(reached, kStartTime)) << name;
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*child, name);
    };
    const auto keep_steamvr_folder = [&](const std::string& folder) {
        std::string error;
        Json::object kept = Json::parse(ReadText(settings), error).object_items();
        kept["steamvr_path"] = folder;
        testsupport::WriteText(settings, Json(kept).dump());
    };

    // The user's environment: root's own default folder is the one kept.
    run_until("first", [&] { return !SavedSetting(settings, "steamvr_path").empty(); });
    EXPECT_EQ(SavedSetting(settings, "steamvr_path"), roots_steamvr);

    // Root's own environment, its settings naming the user's folder: refused, and said once.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"})
        env.erase(name);
    env["HOME"] = testsupport::RootsHome();
    keep_steamvr_folder(users.Folder().string());
    const std::string refused = "not started: " + users.Tool("vrpathreg").string() + " (" +
                                users.Tool("vrpathreg").string() + " belongs to user 65534";
    const auto times_refused = [&] {
        const std::string text = ReadText(log);
        size_t count = 0;
        for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1))
            ++count;
        return count;
    };
    run_until("second", [&] {
        return times_refused() > 0 && ReadText(log).find("vrpathreg show failed") != std::string::npos;
    });
    EXPECT_EQ(times_refused(), 1u) << ReadText(log);
    for (const char* tool : {"vrpathreg", "vrcmd"}) EXPECT_TRUE(users.Calls(tool).empty()) << tool;

    // Root's own SteamVR in its home: its tools run.
    const fs::path roots_steam = roots_home / ".local/share/Steam";
    testsupport::FakeSteamVR roots(roots_steam / "steamapps/common/SteamVR", roots_steam / "config");
    keep_steamvr_folder(roots_steamvr);
    run_until("third", [&] { return !roots.Calls("vrpathreg").empty(); });
    for (const char* tool : {"vrpathreg", "vrcmd"}) EXPECT_TRUE(users.Calls(tool).empty()) << tool;
}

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
    struct Red {
        int pixels = 0;
        int last_row = -1;
    };
    const auto is_red = [](std::uint32_t p) {
        return ((p >> 16) & 0xff) > 180 && ((p >> 8) & 0xff) < 60 && (p & 0xff) < 60;
    };
    const auto red = [&] {
        Red r;
        const std::vector<std::uint32_t> pixels = x.Capture(shown.x, shown.y, shown.width, shown.height);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            if (!is_red(pixels[i])) continue;
            ++r.pixels;
            r.last_row = static_cast<int>(i / static_cast<std::size_t>(shown.width));
        }
        return r;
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
    const auto running_new = [&] {
        std::vector<int> pids;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            struct stat image {};
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos ||
                ::stat((entry.path() / "exe").c_str(), &image) != 0 || image.st_dev != upgraded.st_dev ||
                image.st_ino != upgraded.st_ino ||
                ReadText(entry.path() / "stat").find(") Z ") != std::string::npos)  // ended, not reaped
                continue;
            pids.push_back(std::stoi(name));
        }
        return pids;
    };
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
    const Red notice = red();
    const std::vector<std::uint32_t> pixels = x.Capture(shown.x, shown.y, shown.width, shown.height);
    int left = shown.width, right = -1, top = shown.height, bottom = -1;
    for (int row = notice.last_row + 2; row < shown.height; ++row) {
        for (int column = 0; column < shown.width; ++column) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(row * shown.width + column)];
            if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 60) continue;
            left = std::min(left, column), right = std::max(right, column);
            top = std::min(top, row), bottom = std::max(bottom, row);
        }
    }
    ASSERT_GE(right, left) << "nothing drawn below the notice";
    ASSERT_TRUE(
        testsupport::ClickAt(x.display(), shown.x + (left + right) / 2, shown.y + (top + bottom) / 2));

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

// The command line of a desktop entry as GLib reads it: its Exec value split as a desktop splits
// it; empty when GLib cannot load the entry (error says why) or it holds no Exec.
std::vector<std::string> ExecArgs(const std::filesystem::path& entry, std::string* error = nullptr) {
    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    std::vector<std::string> args;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &failure)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
            for (gchar** a = argv; *a; ++a) args.push_back(*a);
        g_strfreev(argv);
        g_free(exec);
    } else if (error) {
        *error = failure->message;
    }
    g_clear_error(&failure);
    g_key_file_free(file);
    return args;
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

// The Debian package that the build makes, read as dpkg reads it, and installed and removed in a
// mount namespace of the test's own, where overlays stand over /etc, /usr, /opt and /var: what
// dpkg and apt change there lands in the overlays' upper folders, never on the machine.
class Package : public ProgramAsUser {
protected:
    void SetUp() override {
        ProgramAsUser::SetUp();
        if (IsSkipped()) return;
#ifdef ORLUNE_PACKAGE
        package = ORLUNE_PACKAGE;
#else
        GTEST_SKIP() << "the plain build makes the package and tests it; this one makes none";
#endif
    }

    // Runs argv to its end with e; its exit code (-2: it did not end), its output in name.log.
    int Run(const std::vector<std::string>& argv, const std::string& name, const testsupport::Environment& e) {
        ChildProcess child;
        EXPECT_TRUE(child.Start(argv, e, root.path(), Log(name)));
        return child.Wait(300s).value_or(-2);
    }
    std::filesystem::path Log(const std::string& name) const { return root.path() / (name + ".log"); }

    // An entry of the package's data as `dpkg-deb -c` lists it: "drwxr-xr-x", "root/root" and the
    // path without its leading "./" (or trailing "/").
    struct Packed {
        std::string mode, owner, path;
    };
    std::vector<Packed> Contents(const std::filesystem::path& deb) {
        EXPECT_EQ(Run({"dpkg-deb", "-c", deb.string()}, "contents", env), 0) << ReadText(Log("contents"));
        std::vector<Packed> entries;
        std::istringstream lines(ReadText(Log("contents")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            Packed p;
            std::string size, day, time;
            fields >> p.mode >> p.owner >> size >> day >> time;
            std::getline(fields >> std::ws, p.path);
            if (p.path.rfind("./", 0) == 0) p.path.erase(0, 2);
            if (p.mode[0] == 'l') p.path.erase(p.path.find(" -> "));
            if (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
            if (!p.path.empty()) entries.push_back(p);
        }
        return entries;
    }

    // Every entry root's: folders and the program 0755, the fonts links, all else 0644.
    static void ExpectRootsWithTheirModes(const std::vector<Packed>& contents) {
        for (const Packed& p : contents) {
            SCOPED_TRACE(p.path);
            EXPECT_EQ(p.owner, "root/root");
            EXPECT_EQ(p.mode, p.mode[0] == 'd'                                 ? "drwxr-xr-x"
                              : p.path == "opt/OrluneHID/OrluneHID"            ? "-rwxr-xr-x"
                              : p.path.starts_with("opt/OrluneHID/fonts/") ? "lrwxrwxrwx"
                                                                              : "-rw-r--r--");
        }
    }

    // The system files that the package adds to the program folder, without their leading '/'.
    static std::vector<std::string> SystemFiles() {
        return {platform::AutostartEntryPath().relative_path().string(),
                "usr/share/applications/" + std::string(platform::kApplicationEntryId) + ".desktop",
                "usr/share/icons/hicolor/64x64/apps/" + std::string(platform::kMenuIconName) + ".png",
                "usr/lib/udev/rules.d/70-orlune.rules",
                "usr/share/polkit-1/actions/com.vantorell.OrluneUtility.policy",
                "usr/share/doc/orlune-hid/copyright",
                "usr/share/doc/orlune-hid/changelog.gz",
                "usr/share/lintian/overrides/orlune-hid"};
    }

    // The package's data unpacked in folder.
    void Unpack(const std::filesystem::path& folder, const std::filesystem::path& deb = {}) {
        ASSERT_EQ(Run({"dpkg-deb", "-x", (deb.empty() ? package : deb).string(), folder.string()}, "unpack", env), 0)
            << ReadText(Log("unpack"));
    }

    // A mount namespace of the test's own, held by a process that sleeps in it, where overlays
    // stand over /etc, /usr, /opt and /var: what dpkg and apt change there lands in the overlays'
    // upper folders, never on the machine. Skips where that cannot be made, or where the machine
    // holds the package's files already (an install over them compares with nothing).
    void StartOverlay() {
        namespace fs = std::filesystem;
        overlay = root.path() / "overlay";
        const std::vector<std::string> folders{"etc", "usr", "opt", "var"};
        // The folders as they are, without the mounts over parts of them (the suite's empty entry
        // folders): the overlays' lower folders, and what the upper ones are compared with.
        std::string script = "set -e; for d in \"$@\"; do mkdir -p \"$0/lower/$d\" \"$0/upper/$d\" \"$0/scratch/$d\"; "
                             "mount --bind \"/$d\" \"$0/lower/$d\"; done; for d in \"$@\"; do mount -t overlay orlune-test "
                             "-o \"lowerdir=$0/lower/$d,upperdir=$0/upper/$d,workdir=$0/scratch/$d\" \"/$d\"; done; "
                             "touch \"$0/ready\"; exec sleep infinity";
        // Its network, which every command run there joins, is the test's of loopback alone: apt
        // fetches nothing.
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "nsenter", "--net=" + Network().path(),
                                      "unshare", "-m",          "--propagation", "private", "sh", "-c", script,
                                      overlay.string()};
        argv.insert(argv.end(), folders.begin(), folders.end());
        holder = std::make_unique<ChildProcess>();
        ASSERT_TRUE(holder->Start(argv, env, root.path(), Log("overlay")));
        ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(overlay / "ready") || !holder->Running(); }, 60s));
        if (!fs::exists(overlay / "ready"))
            GTEST_SKIP() << "no overlays in a private mount namespace here: " << ReadText(Log("overlay"));
        for (const std::string& file : SystemFiles())
            if (fs::exists(Within(holder->pid(), "/" + file)))
                GTEST_SKIP() << "this machine has /" << file << " already: an install over it compares with nothing";
        if (fs::exists(Within(holder->pid(), "/opt/OrluneHID")))
            GTEST_SKIP() << "this machine has /opt/OrluneHID already: an install over it compares with nothing";

        // The maintainer scripts find the test's udevadm first; apt gives dpkg a PATH of its own
        // configuration.
        udev_bin = root.path() / "udev-bin";
        udev_calls = root.path() / "udevadm-calls";
        admin = env;
        for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PREFIX", "DESTDIR", "LD_PRELOAD"})
            admin.erase(name);
        const std::string path = udev_bin.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        admin["PATH"] = path;
        admin["DEBIAN_FRONTEND"] = "noninteractive";
        testsupport::WriteText(root.path() / "apt.conf", "DPkg::Path \"" + path + "\";\n");
        admin["APT_CONFIG"] = (root.path() / "apt.conf").string();
    }

    // The udevadm that the maintainer scripts find: its calls, one a line. `control --ping`
    // answers ping_code, as udevadm does with and without a udev daemon; a dry run's list of the
    // headset's USB devices prints headset, one device a line.
    void UdevAnswers(int ping_code, const std::string& headset = "") {
        namespace fs = std::filesystem;
        fs::remove(udev_calls);
        testsupport::WriteText(udev_bin / "udevadm",
                               "#!/bin/sh\necho \"$*\" >> '" + udev_calls.string() +
                                   "'\n[ \"$1 $2\" != 'control --ping' ] || exit " + std::to_string(ping_code) +
                                   "\n[ \"$1 $2\" != 'trigger --dry-run' ] || printf '" + headset + "'\n");
        fs::permissions(udev_bin / "udevadm", fs::perms::owner_all);
    }

    std::vector<std::string> InNamespace(std::vector<std::string> command) const {
        command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL", "nsenter", "-t",
                                         std::to_string(holder->pid()), "-m", "-n"});
        return command;
    }
    // `make target args...` of the source tree, as root in the namespace; its exit code.
    int Make(const std::string& target, const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> make{"make", "--no-print-directory", "-C", ORLUNE_SOURCE_DIR, target};
        make.insert(make.end(), args.begin(), args.end());
        return Run(InNamespace(make), name, admin);
    }
    // dpkg's status and version of the package in the namespace: "install ok installed 1.2+3.gabc".
    std::string DpkgStatus() {
        Run(InNamespace({"dpkg-query", "-W", "-f", "${Status} ${Version}", "orlune-hid"}), "status", admin);
        return ReadText(Log("status"));
    }
    std::string Version(const std::filesystem::path& deb) {
        EXPECT_EQ(Run({"dpkg-deb", "-f", deb.string(), "Version"}, "version", env), 0) << ReadText(Log("version"));
        std::string version = ReadText(Log("version"));
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
        return version;
    }

    // The package again, as another build would make it: of version, and with line added to the
    // installed udev rules (so that its install shows), dpkg's sums of the files following; change,
    // a shell command, runs in the unpacked package first.
    std::filesystem::path Rebuilt(const std::string& version, const std::string& line, const std::string& name,
                                  const std::string& change = "true") {
        const std::filesystem::path tree = root.path() / name, deb = root.path() / (name + ".deb");
        const std::string rules = "usr/lib/udev/rules.d/70-orlune.rules";
        EXPECT_EQ(Run({"sh", "-c",
                       "set -e; dpkg-deb -R \"$0\" \"$1\"; cd \"$1\"; " + change + "; printf '%s\\n' \"$3\" >> " + rules +
                           "; sed -i \"s/^Version: .*/Version: $2/\" DEBIAN/control; sed -i \"s|^[0-9a-f]*  " + rules +
                           "\\$|$(md5sum " + rules + ")|\" DEBIAN/md5sums; cd ..; dpkg-deb --root-owner-group -b \"$1\" \"$4\"",
                       package.string(), tree.string(), version, line, deb.string()},
                      name, env),
                  0)
            << ReadText(Log(name));
        return deb;
    }

    std::filesystem::path package;
    std::unique_ptr<ChildProcess> holder;
    std::filesystem::path overlay, udev_bin, udev_calls;
    // Root's environment for apt, dpkg and make in the namespace.
    testsupport::Environment admin;
};

// Every file of the program folder as a plain install copies it, and the system files, all
// root's with their modes.
TEST_F(Package, HoldsTheProgramFolderAndTheSystemFilesAllRootsWithTheirModes) {
    namespace fs = std::filesystem;
    const fs::path plain = root.path() / "plain";
    testsupport::Environment e = env;
    e["DESTDIR"] = plain.string();
    ASSERT_EQ(Run({"cmake", "--install", ORLUNE_BUILD_DIR, "--prefix", "/opt/OrluneHID"}, "plain", e), 0)
        << ReadText(Log("plain"));
    std::set<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(plain))
        expected.insert(entry.path().lexically_relative(plain).string());
    for (fs::path file : SystemFiles())
        for (; !file.empty(); file = file.parent_path()) expected.insert(file.string());
    ASSERT_TRUE(expected.count("opt/OrluneHID/dependencies/onnxruntime/libonnxruntime.so.1"));

    const std::vector<Packed> contents = Contents(package);
    std::set<std::string> packed;
    for (const Packed& p : contents) packed.insert(p.path);
    EXPECT_EQ(packed, expected);
    ExpectRootsWithTheirModes(contents);
}

// Whoever packs, with whatever umask (here that of a user who keeps everything to themselves,
// through CPack as the build runs it), the package's folders are open to all.
TEST_F(Package, MadeUnderAnyUmaskItsFoldersAreOpenToAll) {
    const std::filesystem::path folder = root.path() / "pack";
    ASSERT_EQ(Run({"sh", "-c", "umask 077 && exec cpack -G DEB --config \"$0/CPackConfig.cmake\" -B \"$1\"",
                   ORLUNE_BUILD_DIR, folder.string()},
                  "pack", env),
              0)
        << ReadText(Log("pack"));
    const std::vector<Packed> contents = Contents(folder / package.filename());
    EXPECT_EQ(contents.size(), Contents(package).size());
    ExpectRootsWithTheirModes(contents);
}

// Depends names the package of every library that a program or library of the package needs
// (those of the system; ONNX Runtime and the OpenCV plug-ins are the package's own), and the
// programs that the utility runs.
TEST_F(Package, DependsNamesTheLibrariesItLinksAndTheProgramsItRuns) {
    namespace fs = std::filesystem;
    ASSERT_EQ(Run({"dpkg-deb", "-f", package.string(), "Depends"}, "depends", env), 0) << ReadText(Log("depends"));
    const std::string depends_text = ReadText(Log("depends"));
    std::set<std::string> depends;
    std::istringstream items(std::regex_replace(depends_text, std::regex("[,|]"), "\n"));
    for (std::string item; std::getline(items, item);) {
        std::istringstream words(item);
        std::string name;
        if (words >> name) depends.insert(name);
    }
    for (const char* program : {"xdg-utils", "pkexec", "pulseaudio-utils"}) EXPECT_TRUE(depends.count(program)) << program;

    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    std::set<std::string> own, needed;
    size_t binaries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked / "opt/OrluneHID")) {
        if (!entry.is_regular_file() || ReadText(entry.path()).compare(0, 4, "\x7f" "ELF") != 0) continue;
        ++binaries;
        own.insert(entry.path().filename().string());
        ASSERT_EQ(Run({"objdump", "-p", entry.path().string()}, "objdump", env), 0) << ReadText(Log("objdump"));
        std::istringstream lines(ReadText(Log("objdump")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, library;
            if (words >> key >> library && key == "NEEDED") needed.insert(library);
        }
    }
    EXPECT_EQ(binaries, 4u) << "the program, ONNX Runtime and the two plug-ins";
    EXPECT_TRUE(needed.count("libhidapi-hidraw.so.0")) << "the program's own needs were not read";
    for (const std::string& library : needed) {
        if (own.count(library)) continue;
        SCOPED_TRACE(library);
        ASSERT_EQ(Run({"dpkg", "-S", "*/" + library}, "owner", env), 0) << ReadText(Log("owner"));
        // "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6", one line a file; more packages with ", ".
        std::set<std::string> owners;
        std::istringstream lines(ReadText(Log("owner")));
        for (std::string line; std::getline(lines, line);) {
            const size_t colon_space = line.find(": /");
            if (colon_space == std::string::npos || !line.ends_with("/" + library)) continue;
            std::istringstream names(std::regex_replace(line.substr(0, colon_space), std::regex(","), " "));
            for (std::string name; names >> name;) owners.insert(name.substr(0, name.find(':')));
        }
        ASSERT_FALSE(owners.empty()) << ReadText(Log("owner"));
        EXPECT_TRUE(std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return depends.count(o); }))
            << *owners.begin() << " is not in Depends: " << depends_text;
    }
}

// Both entries are the program's own texts for the installed program, which GLib reads and the
// freedesktop validator passes (that a desktop starts them, with the program in its place, the
// install test shows); the icon is the program's, at the size its folder names.
TEST_F(Package, ItsEntriesAreTheProgramsOwnForTheInstalledProgram) {
    namespace fs = std::filesystem;
    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    const std::vector<std::string> system = SystemFiles();
    const fs::path program = "/opt/OrluneHID/OrluneHID";
    const struct {
        fs::path entry;
        std::string text;
        std::vector<std::string> exec;
    } entries[] = {
        {unpacked / system[0], platform::AutostartEntryText(program), {program.string(), "-startupLaunch"}},
        {unpacked / system[1], platform::MenuEntryText(program), {program.string()}},
    };
    for (const auto& [entry, text, exec] : entries) {
        SCOPED_TRACE(entry.string());
        EXPECT_EQ(ReadText(entry), text);
        std::string error;
        EXPECT_EQ(ExecArgs(entry, &error), exec) << error;
        EXPECT_EQ(Run({"desktop-file-validate", entry.string()}, "validate", env), 0) << ReadText(Log("validate"));
        EXPECT_EQ(ReadText(Log("validate")), "");
    }
    // A session's list of programs started at login shows the autostart entry as the menu shows
    // the program.
    for (const char* key : {"Comment", "Icon"}) {
        std::string values[2];
        for (int i = 0; i < 2; ++i) {
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, entries[i].entry.c_str(), G_KEY_FILE_NONE, nullptr))
                if (gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
                    values[i] = value;
                    g_free(value);
                }
            g_key_file_free(file);
        }
        EXPECT_FALSE(values[0].empty()) << key;
        EXPECT_EQ(values[0], values[1]) << key;
    }
    const fs::path icon = unpacked / system[2];
    EXPECT_EQ(ReadText(icon), ReadText(fs::path(ORLUNE_ASSET_DIR) / "images/icon.png"));
    testsupport::RgbaPicture picture;
    ASSERT_TRUE(testsupport::DecodePngFile(icon, picture));
    EXPECT_EQ(std::to_string(picture.width) + "x" + std::to_string(picture.height),
              icon.parent_path().parent_path().filename().string());
    EXPECT_EQ(ReadText(unpacked / system[3]), ReadText(fs::path(ORLUNE_SOURCE_DIR) / "scripts/70-orlune.rules"));
}

// `sudo make install` of this package, then of a later commit's, then of a rebuild of that one
// (the same version), and `sudo make uninstall`, as root in the overlay namespace with a udevadm
// of the test's own: first as in a container (no udev answers), then as where udev runs, without
// and with a headset plugged in (only its devices' events are replayed). The administrator's change
// to the all-users autostart entry (a conffile), and then its removal, survive the installs; the
// installed copy, started by a user with the entry removed, asks pkexec nothing. Afterwards
// (a purge) /etc, /usr and /opt hold what they held before: each file that the overlays' upper
// folders keep is the same as below them, and none was taken away. dpkg's own records under /var
// may change. A second uninstall says that there is nothing to uninstall.
TEST_F(Package, InstallsUpgradesAndPurgesLeavingTheSystemAsItWas) {
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(StartOverlay());
    if (IsSkipped()) return;
    const int pid = holder->pid();
    const fs::path entry = Within(pid, platform::AutostartEntryPath()),
                   rules = Within(pid, "/usr/lib/udev/rules.d/70-orlune.rules");
    const std::string version = Version(package);

    // A package from before the entry was a conffile, with the entry as it was then: the upgrade
    // takes the new one without a question (none could be answered here).
    const std::string earlier_text = std::regex_replace(
        platform::AutostartEntryText("/opt/OrluneHID/OrluneHID"), std::regex("\nComment=[^\n]*\nIcon=[^\n]*"),
        "\nComment=Vantorell");
    testsupport::WriteText(root.path() / "earlier-entry", earlier_text);
    const fs::path earlier =
        Rebuilt(version.substr(0, version.rfind('+')), "", "earlier",
                "rm DEBIAN/conffiles; cp '" + (root.path() / "earlier-entry").string() +
                    "' etc/xdg/autostart/OrluneHID.desktop; sed -i \"s|^[0-9a-f]*  etc/xdg/autostart/OrluneHID.desktop\\$|"
                    "$(md5sum etc/xdg/autostart/OrluneHID.desktop)|\" DEBIAN/md5sums");
    UdevAnswers(1);
    ASSERT_EQ(Run(InNamespace({"dpkg", "-i", earlier.string()}), "earlier", admin), 0) << ReadText(Log("earlier"));
    ASSERT_EQ(ReadText(entry), earlier_text);
    ASSERT_EQ(Make("install", {"PACKAGE=" + package.string()}, "install"), 0) << ReadText(Log("install"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version);
    EXPECT_EQ(ReadText(entry), platform::AutostartEntryText("/opt/OrluneHID/OrluneHID"));
    EXPECT_EQ(ReadText(udev_calls), "control --ping\ncontrol --ping\n");
    for (const std::string& file : SystemFiles()) {
        struct stat st {};
        EXPECT_EQ(::stat(Within(pid, "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
    }
    EXPECT_TRUE(fs::is_regular_file(overlay / "upper/opt/OrluneHID/OrluneHID")) << "dpkg wrote past the overlay";

    // A later commit's package, on a machine whose administrator turned the entry off.
    const std::string later = version + "+later";
    ASSERT_EQ(Run({"dpkg", "--compare-versions", later, "gt", version}, "compare", env), 0);
    const fs::path upgrade = Rebuilt(later, "# a later commit", "later");
    const std::string turned_off = ReadText(entry) + "Hidden=true\n";
    testsupport::WriteText(entry, turned_off);
    UdevAnswers(0);
    ASSERT_EQ(Make("install", {"PACKAGE=" + upgrade.string()}, "upgrade"), 0) << ReadText(Log("upgrade"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + later);
    EXPECT_TRUE(ReadText(rules).ends_with("# a later commit\n")) << ReadText(rules);
    EXPECT_EQ(ReadText(entry), turned_off);
    // No headset: no device's events are replayed.
    EXPECT_EQ(ReadText(udev_calls),
              "control --ping\ncontrol --reload\ntrigger --dry-run --verbose --subsystem-match=usb "
              "--attr-match=idVendor=35bd\n");

    // A rebuild of the same version, where the administrator removed the entry, with the
    // headset plugged in.
    const fs::path rebuilt = Rebuilt(later, "# rebuilt", "rebuilt");
    fs::remove(entry);
    UdevAnswers(0, "/sys/devices/pci0000:00/usb1/1-2\\n/sys/devices/pci0000:00/usb3/3-1\\n");
    ASSERT_EQ(Make("install", {"PACKAGE=" + rebuilt.string()}, "reinstall"), 0) << ReadText(Log("reinstall"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + later);
    EXPECT_TRUE(ReadText(rules).ends_with("# rebuilt\n")) << ReadText(Log("reinstall"));
    EXPECT_FALSE(fs::exists(entry)) << "the removed entry came back";
    EXPECT_EQ(ReadText(udev_calls),
              "control --ping\ncontrol --reload\ntrigger --dry-run --verbose --subsystem-match=usb "
              "--attr-match=idVendor=35bd\ntrigger --action=change --subsystem-match=usb --subsystem-match=hidraw "
              "--subsystem-match=video4linux --parent-match=/sys/devices/pci0000:00/usb1/1-2 "
              "--parent-match=/sys/devices/pci0000:00/usb3/3-1\n");

    // The installed copy, run by a user with the system's own entry folders, finds its menu entry
    // and asks nobody, also for the entry that the administrator removed: the menu entry is the
    // one its notifications name, and it writes no second.
    pkexec.Answer("exit 1");
    testsupport::Environment user = env;
    user.erase("XDG_CONFIG_DIRS");
    user.erase("XDG_DATA_DIRS");
    auto copy = std::make_unique<ChildProcess>();
    ASSERT_TRUE(copy->Start(InNamespace({"setpriv", "--pdeathsig", "KILL", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "/opt/OrluneHID/OrluneHID"}),
                            user, root.path() / "cwd", root.path() / "installed.out"));
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*copy, "installed", x, shown));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*copy, "installed");
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(root.path() / "config/autostart/OrluneHID.desktop"));
    EXPECT_FALSE(fs::exists(root.path() / "data/applications/com.vantorell.OrluneUtility.desktop"))
        << "a second menu item";
    const std::string log = ReadText(root.path() / "state/OrluneHID/utility.log");
    EXPECT_TRUE(fs::exists(root.path() / "data/applications/orlune-voet.desktop"))
        << "the start was not complete: " << log;
    EXPECT_NE(log.find("No autostart entry for all users: the package's was removed, and stays so"), std::string::npos)
        << log;

    UdevAnswers(0);
    ASSERT_EQ(Make("uninstall", {}, "uninstall"), 0) << ReadText(Log("uninstall"));
    EXPECT_EQ(DpkgStatus(), "dpkg-query: no packages found matching orlune-hid\n") << "not purged";
    EXPECT_EQ(ReadText(udev_calls), "control --ping\ncontrol --reload\n");
    EXPECT_NE(Make("uninstall", {}, "uninstall-again"), 0);
    const std::string said = ReadText(Log("uninstall-again"));
    EXPECT_EQ(said.substr(0, said.find("make: ***")), "orlune-hid is not installed: nothing to uninstall\n");

    // The earlier package again, whose entry the administrator turned off: an upgrade that fails
    // on the way (a file of another package's) leaves it as it was, and one that succeeds keeps
    // the change without a question.
    UdevAnswers(1);
    ASSERT_EQ(Run(InNamespace({"dpkg", "-i", earlier.string()}), "earlier-again", admin), 0)
        << ReadText(Log("earlier-again"));
    const std::string earlier_off = earlier_text + "Hidden=true\n";
    testsupport::WriteText(entry, earlier_off);
    const fs::path failing = Rebuilt(version, "", "failing",
                                     "mkdir -p usr/share/common-licenses; echo x > usr/share/common-licenses/Apache-2.0");
    EXPECT_NE(Run(InNamespace({"dpkg", "-i", failing.string()}), "failing", admin), 0) << ReadText(Log("failing"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version.substr(0, version.rfind('+')));
    EXPECT_EQ(ReadText(entry), earlier_off);
    ASSERT_EQ(Make("install", {"PACKAGE=" + package.string()}, "install-over-off"), 0) << ReadText(Log("install-over-off"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version);
    EXPECT_EQ(ReadText(entry), earlier_off);
    ASSERT_EQ(Make("uninstall", {}, "uninstall-over-off"), 0) << ReadText(Log("uninstall-over-off"));

    std::vector<std::string> changed;
    for (const std::string folder : {"etc", "usr", "opt"}) {
        const fs::path upper = overlay / "upper" / folder;
        for (const auto& entry : fs::recursive_directory_iterator(upper)) {
            const std::string path = "/" + folder + "/" + entry.path().lexically_relative(upper).string();
            const fs::path below = Within(pid, overlay / "lower" / folder / entry.path().lexically_relative(upper));
            struct stat now {}, before {};
            ::lstat(entry.path().c_str(), &now);
            if (S_ISCHR(now.st_mode) && now.st_rdev == 0) {
                changed.push_back("removed " + path);
            } else if (::lstat(below.c_str(), &before) != 0) {
                changed.push_back("left " + path);
            } else if ((now.st_mode & S_IFMT) != (before.st_mode & S_IFMT) || now.st_mode != before.st_mode ||
                       now.st_uid != before.st_uid) {
                changed.push_back("changed the kind, mode or owner of " + path);
            } else if (char opaque = 0; S_ISDIR(now.st_mode) &&
                                        ::lgetxattr(entry.path().c_str(), "trusted.overlay.opaque", &opaque, 1) == 1) {
                changed.push_back("replaced the folder " + path);
            } else if (S_ISREG(now.st_mode) && ReadText(entry.path()) != ReadText(below)) {
                changed.push_back("changed " + path);
            } else if (S_ISLNK(now.st_mode) && fs::read_symlink(entry.path()) != fs::read_symlink(below)) {
                changed.push_back("changed the link " + path);
            }
        }
    }
    EXPECT_EQ(changed, std::vector<std::string>{});
}

// The package's version is the program's version text, made a Debian version, then the commit's
// date and the commit (version.cmake, run at every build of the package): a later commit
// sorts above an earlier one, a build of the same commit rewrites nothing (so the package is not
// made again), and a copy of the sources that is no clone sorts below every clone's. The program's
// own version text stays in the package as it is. The changelog names the same version.
TEST_F(Package, ItsVersionRisesWithTheCommitsOfTheSources) {
    namespace fs = std::filesystem;
    const fs::path sources = root.path() / "sources", copy = root.path() / "copy";
    fs::create_directories(copy);
    testsupport::Environment e = env;
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    e["GIT_AUTHOR_NAME"] = e["GIT_COMMITTER_NAME"] = "Test";
    e["GIT_AUTHOR_EMAIL"] = e["GIT_COMMITTER_EMAIL"] = "test@example.invalid";
    const auto git = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git", "-C", sources.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(Run(argv, "git", e), 0) << ReadText(Log("git"));
    };
    const auto version_of = [&](const fs::path& tree, const std::string& name) {
        const fs::path out = root.path() / name;
        fs::create_directories(out);
        EXPECT_EQ(Run({"cmake", "-DSOURCE_DIR=" + tree.string(), "-DBASE=0.106.4.05897e+release",
                       "-DMAINTAINER=Vantorell <support@vantorell.com>", "-DVERSION_FILE=" + (out / "version").string(),
                       "-DCHANGELOG=" + (out / "changelog.gz").string(), "-P",
                       ORLUNE_SOURCE_DIR "/package/version.cmake"},
                      name, e),
                  0)
            << ReadText(Log(name));
        return ReadText(out / "version");
    };
    const auto later = [&](const std::string& a, const std::string& b) {
        return Run({"dpkg", "--compare-versions", a, "gt", b}, "compare", env) == 0;
    };
    fs::create_directories(sources);
    ASSERT_NO_FATAL_FAILURE(git({"init", "-q"}));
    e["GIT_COMMITTER_DATE"] = "2026-03-04T05:06:07+02:00";
    ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "--allow-empty", "-m", "first"}));
    const std::string first = version_of(sources, "first");
    e["GIT_COMMITTER_DATE"] = "2026-03-04T05:06:08+02:00";
    ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "--allow-empty", "-m", "second"}));
    const std::string second = version_of(sources, "second");
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(0\.106\.4\.05897e\+release\+git20260304\.030607\.[0-9a-f]{12})")))
        << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(0\.106\.4\.05897e\+release\+git20260304\.030608\.[0-9a-f]{12})")))
        << second;
    EXPECT_TRUE(later(second, first)) << second << " " << first;
    const std::string plain = version_of(copy, "copy");
    EXPECT_EQ(plain, "0.106.4.05897e+release+0.nogit");
    EXPECT_TRUE(later(first, plain));

    // The same commit again leaves the files as they were.
    const auto written = fs::last_write_time(root.path() / "second/version");
    EXPECT_EQ(version_of(sources, "second"), second);
    EXPECT_EQ(fs::last_write_time(root.path() / "second/version"), written);
    EXPECT_EQ(Run({"sh", "-c", "gzip -dc \"$0\" | head -n1", (root.path() / "second/changelog.gz").string()},
                  "changelog", env),
              0);
    EXPECT_EQ(ReadText(Log("changelog")), "orlune-hid (" + second + ") unstable; urgency=medium\n");

    // The package of this build: its version is this tree's, the program's version text as it is.
    const std::string built = Version(package);
    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    EXPECT_EQ(ReadText(unpacked / "opt/OrluneHID/app-ver-info"), kVersionText);
    EXPECT_TRUE(built.starts_with(std::regex_replace(std::string(kVersionText), std::regex("[^A-Za-z0-9.+~]"), "+") + "+"))
        << built;
    if (Run({"git", "-C", ORLUNE_SOURCE_DIR, "log", "-1", "--format=%H"}, "commit", e) == 0) {
        EXPECT_NE(built.find("." + ReadText(Log("commit")).substr(0, 12)), std::string::npos) << built;
    }
}

// The package's ELF files hold no debug information; the program and the plug-ins, ours, carry
// Debian's hardening (BIND_NOW, RELRO, position independence, the stack protector and the fortified
// C library calls). Their debug information is in orlune-hid-dbgsym, each file found by its build
// id, for this version of the package alone.
TEST_F(Package, HoldsStrippedHardenedBinariesWithTheirSymbolsInTheDbgsymPackage) {
    namespace fs = std::filesystem;
    const fs::path ddeb = package.parent_path() / "orlune-hid-dbgsym.ddeb";
    const fs::path unpacked = root.path() / "unpacked", symbols = root.path() / "symbols";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    ASSERT_NO_FATAL_FAILURE(Unpack(symbols, ddeb));
    const auto readelf = [&](const std::vector<std::string>& args, const fs::path& file) {
        std::vector<std::string> argv{"readelf", "-W"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(file.string());
        EXPECT_EQ(Run(argv, "readelf", env), 0) << ReadText(Log("readelf"));
        return ReadText(Log("readelf"));
    };
    const auto build_id = [&](const fs::path& file) {
        std::smatch id;
        const std::string notes = readelf({"-n"}, file);
        return std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)")) ? id[1].str() : std::string();
    };
    std::set<std::string> ids;
    std::vector<std::string> ours;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked / "opt/OrluneHID")) {
        if (!entry.is_regular_file() || ReadText(entry.path()).compare(0, 4, "\x7f" "ELF") != 0) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(readelf({"-S"}, entry.path()).find(".debug_info"), std::string::npos);
        if (name == "libonnxruntime.so.1") continue;  // as its makers built it, stripped
        ours.push_back(name);
        const std::string id = build_id(entry.path());
        ASSERT_FALSE(id.empty());
        ids.insert(id);
        const fs::path debug = symbols / "usr/lib/debug/.build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
        ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
        EXPECT_EQ(build_id(debug), id);
        EXPECT_NE(readelf({"-S"}, debug).find(".debug_info"), std::string::npos);
        EXPECT_NE(readelf({"-h"}, entry.path()).find("DYN ("), std::string::npos) << "not position independent";
        EXPECT_NE(readelf({"-l"}, entry.path()).find("GNU_RELRO"), std::string::npos);
        EXPECT_TRUE(std::regex_search(readelf({"-d"}, entry.path()), std::regex(R"(\(FLAGS\)\s+.*BIND_NOW)")));
        EXPECT_NE(readelf({"-d"}, entry.path()).find("[libc.so.6]"), std::string::npos) << "not linked against libc";
        const std::string imported = readelf({"--dyn-syms"}, entry.path());
        EXPECT_NE(imported.find("__stack_chk_fail"), std::string::npos);
        if (name == "OrluneHID") {
            EXPECT_TRUE(std::regex_search(imported, std::regex(R"(__[a-z_]+_chk@)"))) << "not fortified";
        }
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"OrluneHID", "libOrluneCapture.so", "libOrluneWindows.so"}));

    // Nothing else in it; it names the package's version and the build ids.
    std::set<std::string> debug_files;
    for (const auto& entry : fs::recursive_directory_iterator(symbols))
        if (entry.is_regular_file()) debug_files.insert(entry.path().filename().stem().string());
    std::set<std::string> expected;
    for (const std::string& id : ids) expected.insert(id.substr(2));
    EXPECT_EQ(debug_files, expected);
    const std::string version = Version(package);
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Package", "orlune-hid-dbgsym"}, {"Depends", "orlune-hid (= " + version + ")"}}) {
        ASSERT_EQ(Run({"dpkg-deb", "-f", ddeb.string(), field}, "field", env), 0) << ReadText(Log("field"));
        EXPECT_EQ(ReadText(Log("field")), value + "\n");
    }
    ASSERT_EQ(Run({"dpkg-deb", "-f", ddeb.string(), "Build-Ids"}, "field", env), 0);
    std::istringstream listed(ReadText(Log("field")));
    EXPECT_EQ(std::set<std::string>(std::istream_iterator<std::string>(listed), {}), ids);
}

// lintian (where it is installed: scripts/setup --tests) finds no error nor warning, in the package
// or in its debug symbols' package, but those that the package's overrides explain; pedantic and
// informational tags are looked at by hand.
TEST_F(Package, LintianFindsNoErrorNorWarning) {
    if (Run({"sh", "-c", "command -v lintian"}, "which", env) != 0) GTEST_SKIP() << "no lintian here";
    const int code = Run({"lintian", "--pedantic", "--allow-root", "--fail-on", "none", "--tag-display-limit", "0",
                          package.string(), (package.parent_path() / "orlune-hid-dbgsym.ddeb").string()},
                         "lintian", env);
    EXPECT_EQ(code, 0) << ReadText(Log("lintian"));
    std::vector<std::string> found;
    std::istringstream lines(ReadText(Log("lintian")));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("E: ") || line.starts_with("W: ")) found.push_back(line);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// pkexec's prompt for the helper comes from the package's polkit action: a document that GLib
// reads, whose action names the installed program and asks an administrator in every session.
TEST_F(Package, ItsPolkitActionNamesTheInstalledProgram) {
    const std::filesystem::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    const std::string text = ReadText(unpacked / SystemFiles()[4]);
    struct Read {
        std::vector<std::string> path;  // the elements open, outermost first
        std::map<std::string, std::string> values;  // "action/defaults/allow_any" -> "auth_admin"
        std::string key;  // the annotate element's open key
        int actions = 0;
    } read;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                              gpointer data, GError**) {
        auto* r = static_cast<Read*>(data);
        r->path.push_back(name);
        r->key.clear();
        for (; *names; ++names, ++values) {
            if (std::string(name) == "annotate" && std::string(*names) == "key") r->key = *values;
            if (std::string(name) == "action" && std::string(*names) == "id") r->values["action id"] = *values;
        }
        if (std::string(name) == "action") ++r->actions;
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
        static_cast<Read*>(data)->path.pop_back();
    };
    parser.text = [](GMarkupParseContext*, const gchar* text, gsize size, gpointer data, GError**) {
        auto* r = static_cast<Read*>(data);
        if (r->path.size() < 2) return;
        std::string at;
        for (size_t i = 1; i < r->path.size(); ++i) at += (i > 1 ? "/" : "") + r->path[i];
        if (!r->key.empty()) at += "[" + r->key + "]";
        r->values[at] += std::string(text, size);
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &read, nullptr);
    GError* error = nullptr;
    const bool parsed = g_markup_parse_context_parse(context, text.data(), text.size(), &error) &&
                        g_markup_parse_context_end_parse(context, &error);
    EXPECT_TRUE(parsed) << (error ? error->message : "") << "\n" << text;
    g_clear_error(&error);
    g_markup_parse_context_free(context);
    EXPECT_EQ(read.actions, 1);
    EXPECT_EQ(read.values["action/annotate[org.freedesktop.policykit.exec.path]"], "/opt/OrluneHID/OrluneHID");
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
        EXPECT_EQ(read.values[std::string("action/defaults/") + who], "auth_admin") << who;
    EXPECT_NE(read.values["action/message"].find("Orlune"), std::string::npos) << read.values["action/message"];
    EXPECT_TRUE(std::filesystem::is_regular_file(unpacked / "opt/OrluneHID/OrluneHID"));
}

// Where no udev runs and nothing else keeps /opt (a bare chroot: the system's programs, no /run,
// no /opt), the maintainer scripts succeed, and the removal leaves /opt in place: dpkg takes away
// each folder of the package that no other package lists once it is empty, which on the machine
// the install test cannot show, /opt being a mount point there.
TEST_F(Package, ItsMaintainerScriptsSucceedWithoutUdevAndKeepOpt) {
    namespace fs = std::filesystem;
    const fs::path control = root.path() / "control", bare = root.path() / "bare";
    ASSERT_EQ(Run({"dpkg-deb", "-e", package.string(), control.string()}, "control", env), 0)
        << ReadText(Log("control"));
    fs::create_directories(bare / "scripts");
    for (const char* folder : {"usr", "dev"}) fs::create_directory(bare / folder);
    for (const char* script : {"postinst", "postrm"}) fs::copy_file(control / script, bare / "scripts" / script);
    // The system's programs, read-only, with / and /usr merged or not, and its devices.
    const std::string script =
        "set -e; mount -o bind,ro /usr \"$0/usr\"; mount --rbind /dev \"$0/dev\"; for d in bin sbin lib lib64; do if [ -L \"/$d\" ]; then "
        "ln -s \"$(readlink \"/$d\")\" \"$0/$d\"; elif [ -d \"/$d\" ]; then mkdir \"$0/$d\"; "
        "mount -o bind,ro \"/$d\" \"$0/$d\"; fi; done; exec chroot \"$0\" /bin/sh -c "
        "'/scripts/postinst configure && /scripts/postrm remove'";
    testsupport::Environment e = env;
    e["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    ASSERT_EQ(Run({"setpriv", "--pdeathsig", "KILL", "unshare", "-m", "--propagation", "private", "sh", "-c", script,
                   bare.string()},
                  "scripts", e),
              0)
        << ReadText(Log("scripts"));
    struct stat st {};
    ASSERT_EQ(::lstat((bare / "opt").c_str(), &st), 0) << ReadText(Log("scripts"));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// `make install` and `make uninstall` as an administrator or a user runs them, without the package
// of the build (in every build).
class MakeInstall : public Package {
protected:
    void SetUp() override { ProgramAsUser::SetUp(); }
};

// They refuse a PREFIX or DESTDIR and a user who is not root before they do anything, install
// only a package that is there, and uninstall only one that is installed. Here on a copy of the Makefile in the test's folder, whose build
// folder holds no package.
TEST_F(MakeInstall, RefusesWhatItCannotDoBeforeDoingAnything) {
    namespace fs = std::filesystem;
    const fs::path clone = root.path() / "clone", stage = root.path() / "stage";
    fs::create_directory(clone);
    fs::copy_file(fs::path(ORLUNE_SOURCE_DIR) / "Makefile", clone / "Makefile");
    fs::permissions(clone, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(clone / "Makefile", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
    testsupport::Environment e = env;
    for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PREFIX", "DESTDIR", "LD_PRELOAD"}) e.erase(name);
    const std::vector<std::string> as_user{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string relocation = "takes no PREFIX or DESTDIR: it installs the package (/opt/OrluneHID).\n"
                                   "For a copy elsewhere: cmake --install build/release --prefix P (the program "
                                   "folder alone)\n";
    const struct {
        const char* why;
        bool user;
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {"a prefix", false, {"install", "PREFIX=" + stage.string()}, "make install " + relocation},
        {"a stage", false, {"install", "DESTDIR=" + stage.string()}, "make install " + relocation},
        {"a stage to uninstall from", false, {"uninstall", "DESTDIR=" + stage.string()}, "make uninstall " + relocation},
        {"a user", true, {"install"}, "make install needs root: sudo make install\n"},
        {"a user who uninstalls", true, {"uninstall"}, "make uninstall needs root: sudo make uninstall\n"},
        {"no package", false, {"install"},
         "No package " + (clone / "build/release/orlune-hid.deb").string() + ": run 'make package' first (as yourself)\n"},
        {"none installed", false, {"uninstall"}, "orlune-hid is not installed: nothing to uninstall\n"},
    };
    // dpkg's records, here of a machine without the package, in a mount namespace of the test's
    // own: nothing that the machine has installed is in reach.
    const fs::path dpkg = root.path() / "dpkg";
    fs::create_directories(dpkg / "info");
    fs::create_directories(dpkg / "updates");
    testsupport::WriteText(dpkg / "status", "");
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "unshare", "-m", "--propagation", "private",
                                      "sh", "-c", "mount --bind \"$0\" /var/lib/dpkg && exec \"$@\"", dpkg.string()};
        if (r.user) argv.insert(argv.end(), as_user.begin(), as_user.end());
        argv.insert(argv.end(), {"make", "--no-print-directory", "-C", clone.string()});
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        EXPECT_NE(Run(argv, "make", e), 0);
        const std::string said = ReadText(Log("make"));
        EXPECT_EQ(said.substr(0, said.find("make: ***")), r.said);
        EXPECT_FALSE(fs::exists(stage));
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(clone)) made.push_back(entry.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"Makefile"});
    }
}

// A copy in a folder its user owns and can write (the build folder, a copy in the home) keeps
// its files beside the executable, where its users' stored files are.
TEST_F(ProgramAsUser, AUsersOwnCopyKeepsItsFilesBesideTheExecutable) {
    auto first = StartAsUser({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    for (const char* f : {"orlune_settings.json", "imgui.ini", "utility.log", "font_atlas.cache"})
        EXPECT_TRUE(std::filesystem::is_regular_file(app / f)) << f;
    for (const char* home : {"config", "state", "cache", "data"})
        EXPECT_FALSE(std::filesystem::exists(root.path() / home / "OrluneHID")) << home;
}

// What a run with sudo leaves beside a user's copy: root's settings and layout, mode 0600, in
// the user's own folder, where a rename over them would succeed. The user's run says that the
// settings do not read, and neither file is moved or written over.
TEST_F(ProgramAsUser, FilesItCannotReadAreSaidAndLeftAsTheyAre) {
    const std::string settings = R"({"fan_speed": 55})", layout = "[Window][Debug##Default]\nPos=60,60\n";
    testsupport::WriteText(app / "orlune_settings.json", settings);
    testsupport::WriteText(app / "imgui.ini", layout);
    for (const char* f : {"orlune_settings.json", "imgui.ini"}) ASSERT_EQ(::chmod((app / f).c_str(), 0600), 0);
    testsupport::X11Probe x(session->display());
    auto first = StartAsUser({}, "first");
    const Window box = WaitForErrorBox(x, *first);
    ASSERT_NE(box, 0u) << ReadText(root.path() / "first.out");
    x.RequestClose(box);
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_EQ(ReadText(app / "orlune_settings.json"), settings);
    EXPECT_EQ(ReadText(app / "imgui.ini"), layout);
    for (const char* f : {"orlune_settings.json", "imgui.ini"}) EXPECT_EQ(Owner(app / f), 0u) << f;
    EXPECT_FALSE(std::filesystem::exists(app / "orlune_settings.json.bad"));
    const std::string log = ReadText(app / "utility.log");
    for (const char* line : {"Cannot read the settings file orlune_settings.json (Permission denied)",
                             "Cannot read the window layout imgui.ini (Permission denied)"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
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

// The child of pid that runs as its font worker, or 0 while there is none. Until its exec the
// child runs the same executable too, and the program's spawning thread waits for that exec:
// only the worker's own command line tells that the exec is done.
int WorkerOf(int pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return 0;
    const std::string worker_line = std::string("/proc/self/exe") + '\0' + "--worker" + '\0' + "font-atlas" + '\0' +
                                    std::to_string(pid) + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent != pid || std::filesystem::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
        if (ReadText(entry.path() / "cmdline") == worker_line) return std::stoi(name);
    }
    return 0;
}

// The font worker that child started, once it runs as one; 0 when child ended without one.
int WaitForFontWorker(ChildProcess& child) {
    int worker = 0;
    testsupport::WaitFor([&] { return !child.Running() || (worker = WorkerOf(child.pid())) != 0; }, kStartTime);
    return worker;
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

// The whole program as a user meets it with no headset attached: it starts, its frame loop
// draws the awaiting page (its text in red), and the tray menu's "Exit..." (clicked through the
// menu's D-Bus interface, as a desktop's tray does) ends it cleanly. The picture is kept in the
// build folder's artifacts.
TEST_F(Program, WithoutAHeadsetItShowsTheAwaitingPageAndExitsFromTheTray) {
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));

    const std::filesystem::path shot = std::filesystem::path(ORLUNE_ARTIFACT_DIR) / "main-window-no-headset.png";
    std::filesystem::create_directories(shot.parent_path());
    int red = 0;
    const auto give_up = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (red < 50 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
        std::string error;
        ASSERT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
        testsupport::RgbaPicture picture;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        red = 0;
        for (int j = shown.y; j < shown.y + shown.height; ++j) {
            for (int i = shown.x; i < shown.x + shown.width; ++i) {
                const std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(j) * picture.width + i) * 4];
                if (p[0] > 180 && p[1] < 60 && p[2] < 60) ++red;
            }
        }
    }
    EXPECT_GE(red, 50) << "the awaiting text is drawn in red";
    // Start-up ran before the first pass: the defaults were written and the scale logged.
    EXPECT_TRUE(std::filesystem::is_regular_file(SettingsPath()));
    EXPECT_NE(ReadText(LogPath()).find("Updated window scale: 1 x 1"), std::string::npos);
    // Every line of the real log is one whole line with its time prefix.
    {
        std::ifstream in(LogPath());
        const std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d \| .*)");
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
            EXPECT_EQ(line.find(" | ", 17), std::string::npos) << "two messages on one line: " << line;
        }
        EXPECT_GT(lines, 3);
    }
    std::cout << "screenshot: " << shot.string() << std::endl;

    ASSERT_TRUE(tray.WaitForItem(30s));
    const auto entries = tray.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(1).second, "Exit...");
    // "Exit..." ends the program at once: it may be gone before it answers the click.
    const bool answered = tray.Click(entries.at(1).first);
    ASSERT_TRUE(answered || first->Wait(20s).has_value()) << "the click reached no program";
    ExpectCleanExit(*first, "first");
    // It let go of everything a next start needs.
    EXPECT_FALSE(std::filesystem::exists(Socket()));
    platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
    EXPECT_TRUE(next.TryAcquire());
}

// A user with a saved token and a cloud model chosen: the program asks the service at
// ORLUNE_MODEL_SERVICE_URL and stores the model in eyetracking/Models as it was sent (beside the
// user's own copy).
class ProgramWithModelService : public ProgramAsUser {
protected:
    static constexpr const char* kKey = "s3://models/user-7/2025-01-15_10-30-00/eye.model";

    // The saved token and model in settings, which the run named reads; as root, root's home is
    // roots_home, bound over it.
    void StartWithSavedModel(const std::string& name, bool as_root = false) {
        service.Set("/get_user_id", {200, "{\"user_id\": \"user-7\"}"});
        service.Set("/get_user_files", {200, std::string("[\"") + kKey + "\"]"});
        env["ORLUNE_MODEL_SERVICE_URL"] = service.url();
        const std::filesystem::path settings =
            as_root ? roots_home / ".config/OrluneHID/orlune_settings.json" : app / "orlune_settings.json";
        testsupport::WriteText(
            settings, std::string("{\"active_locale\": 1, \"eyetracking\": {\"et_user_token\": \"tok-7\", "
                                  "\"et_selected_model\": \"") +
                          kKey + "\"}}");
        if (as_root) {
            child = Start({}, name, true,
                          InPrivateFolders({"/tmp", "/run"}, {{roots_home, testsupport::RootsHome()}}));
            namespaced_pid = child->pid();
        } else {
            ASSERT_EQ(::chown(settings.c_str(), kNobody, kNobody), 0);
            child = Start({}, name, true,
                          {"setpriv", "nsenter", "--net=" + Network().path(), "setpriv", "--reuid=65534",
                           "--regid=65534", "--clear-groups"});
        }
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(Network().Holds(child->pid())) << "the run is in the test's network of loopback alone";
    }

    // The service listens in the network that every run of these tests joins, which holds
    // loopback alone: a run reaches it there and nothing beyond the machine, so that a root run
    // that took the address from its environment would be heard, and its requests to the
    // default service go nowhere. (Without root there is no such network, and the tests skip.)
    std::unique_ptr<testsupport::FakeModelService> ServiceInItsNetwork() {
        std::unique_ptr<testsupport::FakeModelService> made;
        network = std::make_unique<testsupport::LoopbackNetwork>(
            [&] { made = std::make_unique<testsupport::FakeModelService>(); });
        return made ? std::move(made) : std::make_unique<testsupport::FakeModelService>();
    }
    std::unique_ptr<testsupport::FakeModelService> service_made = ServiceInItsNetwork();
    testsupport::FakeModelService& service = *service_made;
    std::unique_ptr<ChildProcess> child;
    const std::filesystem::path roots_home = root.path() / "roots-home";
    std::filesystem::path Model() const { return app / "eyetracking/Models/2025-01-15_10-30-00_eye.model"; }
};

// Run as root with the user's environment, the saved token goes to no address that a variable
// names: the service there hears nothing of the run, whose own requests end (at the default
// service, which nothing reaches from the run's network) before it is asked to end.
TEST_F(ProgramWithModelService, AsRootTheTokenGoesToNoAddressTheEnvironmentNames) {
    std::filesystem::create_directories(roots_home / ".config/OrluneHID");
    std::filesystem::permissions(roots_home, std::filesystem::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("root", true));
    const std::filesystem::path log = roots_home / ".local/state/OrluneHID/utility.log";
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const std::string text = ReadText(log);
            return text.find("HTTP error for UserId") != std::string::npos ||
                   text.find("API request returned failure for UserId") != std::string::npos;
        },
        kStartTime))
        << ReadText(log);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "root");
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(ProgramWithModelService, DownloadsTheSavedCloudModelByteForByte) {
    std::string body(200000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    service.Set("/get_model", {200, body, "application/octet-stream"});
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("model"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(Model()); }, 60s))
        << ReadText(app / "utility.log");
    EXPECT_EQ(ReadText(Model()), body);
    for (const auto& r : service.Requests()) EXPECT_EQ(r.authorization, "Bearer tok-7");
    ASSERT_EQ(service.Arrived("/get_model"), 1u);
    // Logged just after the file is renamed into place.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return ReadText(app / "utility.log").find("Model downloaded and saved to: eyetracking/Models/") !=
               std::string::npos;
    }));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "model");
}

TEST_F(ProgramWithModelService, ExitDuringADownloadEndsAtOnceWithoutAModelFile) {
    service.Set("/get_model", {200, std::string(1 << 20, 'm'), "application/octet-stream",
                               std::chrono::milliseconds(0), false, true});
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("stalled"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return service.Arrived("/get_model") == 1; }, 60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "stalled");
    // Far from the download's 180 s time-out (sanitizer builds take their time to wind down).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_FALSE(std::filesystem::exists(Model()));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(app / "eyetracking/Models", ec)) << "no partial file is left";
}

// Content scales from the X resources: the window and its fonts follow them, and at 2 the
// Japanese glyphs still fit the GPU's texture (the window never draws blank).
class ProgramScaled : public Program {
protected:
    std::string Screen() const override { return "2560x1600x24"; }
};

TEST_F(ProgramScaled, WindowAndFontsFollowTheContentScale) {
    struct Case {
        const char* dpi;
        int width, height;
    };
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    for (Case c : {Case{"144", 900, 1035}, Case{"192", 1200, 1380}, Case{"384", 1200, 1380}}) {
        SCOPED_TRACE(c.dpi);
        x.SetResources(std::string("Xft.dpi:\t") + c.dpi + "\n");
        auto first = Start({}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        Window w = WaitForWindow(x, true);
        ASSERT_NE(w, 0u);
        int wx = 0, wy = 0, ww = 0, wh = 0;
        ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
        EXPECT_EQ(ww, c.width);
        EXPECT_EQ(wh, c.height);
        EXPECT_EQ(wx, 2560 / 2 - c.width / 2);
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 40; }))
            << "the window never drew its page";
        if (std::string(c.dpi) == "192") {
            const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window-scale2.png";
            std::filesystem::create_directories(shot.parent_path());
            EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot));
            std::cout << "screenshot: " << shot.string() << std::endl;
        }
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, "first");
    }
}

}  // namespace
