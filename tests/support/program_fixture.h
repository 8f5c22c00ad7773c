#pragma once
// The real program in processes of its own, on a virtual display with a private session
// bus, with HOME, the XDG folders, the runtime folder and the working directory isolated: the
// fixtures of the program's tests (tests/ui/program_*_test.cpp) and of the package's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/instance.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/in_child.h"
#include "tests/support/machine_entries.h"
#include "tests/support/namespaced_child.h"
#include "tests/support/processes.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace testsupport {

using namespace std::chrono_literals;

class Program : public testing::Test {
protected:
    static constexpr const char* kTitle = "Vantorell Orlune Utility";
    // Sanitizer builds start slowly (the Japanese glyphs are rasterised at start).
    static constexpr auto kStartTime = 120s;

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
        // The build's folder, where the copy's fonts and images lead, is held before and bound back
        // after as the test's folder is, when a tmpfs would hide it (a clone below /tmp).
        const std::filesystem::path assets = ORLUNE_ASSET_DIR;
        const bool assets_hidden = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
            const std::filesystem::path below = assets.lexically_relative(name(f));
            return !below.empty() && *below.begin() != "..";
        });
        std::string script = (tmp ? DisplayHeld() : "") +
                             (assets_hidden ? "exec 4<'" + assets.string() + "' && " : "") + "cd \"$0\" && ";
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
        if (assets_hidden)
            script += "mkdir -p '" + assets.string() + "' && mount -c --bind /proc/self/fd/4 '" + assets.string() +
                      "' && exec 4<&- && ";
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

    // The font worker that child started, once it runs as one; 0 when child ended without one.
    static int WaitForFontWorker(ChildProcess& child) {
        int worker = 0;
        testsupport::WaitFor([&] { return !child.Running() || (worker = FontWorkerOf(child.pid())) != 0; },
                             kStartTime);
        return worker;
    }

    testsupport::TempDir root;
    std::filesystem::path app, runtime;
    std::unique_ptr<testsupport::DesktopSession> session;
    testsupport::Environment env;
};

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

}  // namespace testsupport
