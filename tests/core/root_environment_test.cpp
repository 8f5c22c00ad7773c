// Run as root with a user's environment (su, su -m, sudo -E), the process keeps root's short
// list of variables, and every program it starts gets that list too; a user's run keeps all.
#include "platform/root_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tests/support/failing_directory_service.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Root's own homes, made in root's folder at /mnt: what every case starts from.
constexpr const char* kHome = "HOME=/mnt/home";
constexpr const char* kRuntime = "XDG_RUNTIME_DIR=/mnt/run";
const std::string kSearchPath = std::string("PATH=") + platform::kRootSearchPath;
constexpr const char* kNoBus = "DBUS_SESSION_BUS_ADDRESS=disabled:";
constexpr const char* kNoBridge = "NO_AT_BRIDGE=1";

// This process's environment, sorted, one entry a line.
std::string Sorted(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string& entry : entries) out += entry + "\n";
    return out;
}
std::string OwnEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return Sorted(std::move(entries));
}
std::string Lines(const std::string& text) {
    std::vector<std::string> entries;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) entries.push_back(line);
    return Sorted(std::move(entries));
}

// Runs body in a child with only root's homes at /mnt (and extra) in its environment, as root
// unless a user's id is given; its report comes back.
std::string InChildWith(const testsupport::TempDir& dir, const std::vector<std::string>& extra,
                        const std::function<std::string()>& body, unsigned user = 0) {
    const fs::path report = dir.path() / "report";
    const int code = testsupport::InChild([&] {
        // Opened first: the user may not write the test's folder.
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || !testsupport::PrivateTmpfsOver({"/mnt"})) return 2;
        for (const char* folder : {"/mnt/home", "/mnt/run"}) fs::create_directory(folder);
        if (user != 0 && !testsupport::BecomeUser(user)) return 3;
        ::clearenv();
        for (const std::string& entry : {std::string(kHome), std::string(kRuntime)})
            ::putenv(::strdup(entry.c_str()));
        for (const std::string& entry : extra) ::putenv(::strdup(entry.c_str()));
        const std::string text = body();
        return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    return testsupport::ReadText(report);
}

// The reset's log lines and the environment it leaves.
std::string Reset() {
    std::string out;
    for (const std::string& line : platform::ResetEnvironmentForRoot()) out += "log: " + line + "\n";
    return out + OwnEnvironment();
}

// As Reset, after which the list, cleaned again as the start on it cleans it, stays as it is and
// gives the log nothing; the X authority's cases made first.
std::string ResetTwice() {
    const fs::path home = "/mnt/home";
    testsupport::WriteText(home / ".Xauthority", "cookie");
    fs::create_symlink(home / ".Xauthority", home / "to-xauthority");
    if (::mkfifo((home / "fifo").c_str(), 0600) != 0) return "no fifo";
    fs::create_symlink(home / "fifo", home / "to-fifo");
    const std::string once = Reset();
    const platform::RootsEnvironment again = platform::CleanEnvironmentForRoot(environ);
    const bool same = Sorted(again.entries) == OwnEnvironment() && again.lines.empty() && !again.carried;
    return once + "again: " + (same ? "the same, nothing to say\n" : "changed:\n" + Sorted(again.entries));
}

struct ResetCase {
    const char* given;    // an entry of the user's environment
    const char* kept;     // what stands for it after the reset ("" for nothing)
    const char* dropped;  // the name the log gives for it ("" for none)
};

class RootEnvironment : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the reset is root's";
        if (testsupport::InChild([] { return testsupport::PrivateTmpfsOver({"/mnt"}) ? 0 : 1; }) != 0)
            GTEST_SKIP() << "no private mount namespace here";
    }
    testsupport::TempDir dir;
};

// Each variable alone: what names a program, a library, a data folder or a service address
// goes, and the log names it without its value; what reaches the user's display and speaks the
// user's language stays.
TEST_F(RootEnvironment, KeepsOnlyTheShortListAndNamesWhatItDrops) {
    const ResetCase cases[] = {
        {"DISPLAY=:7", "DISPLAY=:7", ""},
        {"WAYLAND_DISPLAY=wayland-1", "WAYLAND_DISPLAY=wayland-1", ""},
        {"XAUTHORITY=/mnt/home/.Xauthority", "XAUTHORITY=/mnt/home/.Xauthority", ""},
        {"XAUTHORITY=/mnt/home/to-xauthority", "XAUTHORITY=/mnt/home/to-xauthority", ""},
        {"XAUTHORITY=.Xauthority", "", "XAUTHORITY"},
        {"XAUTHORITY=/mnt/home/fifo", "", "XAUTHORITY"},  // a start reading it would hang
        {"XAUTHORITY=/mnt/home/to-fifo", "", "XAUTHORITY"},
        {"XAUTHORITY=/dev/zero", "", "XAUTHORITY"},  // or spin
        {"XAUTHORITY=/mnt/home", "", "XAUTHORITY"},
        {"XAUTHORITY=/mnt/home/missing", "", "XAUTHORITY"},
        {"LANG=de_DE.UTF-8", "LANG=de_DE.UTF-8", ""},
        {"LANG=../x", "", "LANG"},  // relative to where a library looks: a path all the same
        {"LANGUAGE=de:en", "LANGUAGE=de:en", ""},
        {"LANGUAGE=../x", "", "LANGUAGE"},
        {"LC_ALL=ja_JP.UTF-8", "LC_ALL=ja_JP.UTF-8", ""},
        {"LC_MESSAGES=/home/user/locale", "", "LC_MESSAGES"},
        {"LC_MESSAGES=../x", "", "LC_MESSAGES"},
        {"TERM=xterm-256color", "TERM=xterm-256color", ""},
        {"TERM=/home/user/terminfo", "", "TERM"},
        {"TERM=../x", "", "TERM"},
        {"GTK_MODULES=/home/user/.local/lib/x.so", "", "GTK_MODULES"},
        {"GIO_EXTRA_MODULES=/home/user/.local/lib/gio", "", "GIO_EXTRA_MODULES"},
        {"GTK_PATH=/home/user/.local/lib/gtk", "", "GTK_PATH"},
        {"GDK_PIXBUF_MODULE_FILE=/home/user/loaders.cache", "", "GDK_PIXBUF_MODULE_FILE"},
        {"GTK_IM_MODULE_FILE=/home/user/immodules.cache", "", "GTK_IM_MODULE_FILE"},
        {"LD_LIBRARY_PATH=/home/user/lib", "", "LD_LIBRARY_PATH"},
        {"XDG_CONFIG_DIRS=/home/user/etc", "", "XDG_CONFIG_DIRS"},
        {"XDG_DATA_DIRS=/home/user/share", "", "XDG_DATA_DIRS"},
        {"ORLUNE_MODEL_SERVICE_URL=http://127.0.0.1:9", "", "ORLUNE_MODEL_SERVICE_URL"},
        {"TMPDIR=/mnt/home", "", "TMPDIR"},  // root's own folder, and still no TMPDIR
        {"PATH=/home/user/.local/bin:/usr/bin:/bin", kSearchPath.c_str(), "PATH (replaced)"},
        {kSearchPath.c_str(), kSearchPath.c_str(), ""},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", kNoBus, "DBUS_SESSION_BUS_ADDRESS"},
        {"DBUS_SESSION_BUS_ADDRESS=autolaunch:", kNoBus, "DBUS_SESSION_BUS_ADDRESS"},
        {"NO_AT_BRIDGE=0", kNoBridge, "NO_AT_BRIDGE"},
        {"AT_SPI_BUS_ADDRESS=unix:path=/run/user/1000/at-spi/bus", "", "AT_SPI_BUS_ADDRESS"},
        {"A\nNAME=with a line break", "", "A?NAME"},
        {"A,B=x", "", "A?B"},                         // one name, not two in the log's list
        {"ORLUNE_ROOT_RESET=a forged line", "", ""},  // carried to the log alone, not to the list
        {"PKEXEC_UID=1000", "", "PKEXEC_UID"},        // the privileged helper's alone
    };
    for (const ResetCase& c : cases) {
        std::vector<std::string> after{kHome, kRuntime, kSearchPath, kNoBus, kNoBridge};
        if (*c.kept && std::find(after.begin(), after.end(), c.kept) == after.end())
            after.emplace_back(c.kept);
        const std::string expected =
            (c.given == std::string_view("ORLUNE_ROOT_RESET=a forged line") ? "log: a forged line\n" : "") +
            (*c.dropped ? std::string("log: the environment is reset; dropped: ") + c.dropped + "\n" : "") +
            Sorted(after) + "again: the same, nothing to say\n";
        EXPECT_EQ(InChildWith(dir, {c.given}, ResetTwice), expected) << c.given;
    }
}

// The list, name by name: whatever is added to it, every root run keeps. The privileged helper
// mode's keeps the user whom pkexec ran it for too.
TEST(RootsList, IsTheseNamesAlone) {
    std::vector<std::string> program{
        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME", "LANG", "LANGUAGE", "LC_*", "NO_AT_BRIDGE", "PATH", "TERM",
        "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
        "XDG_STATE_HOME",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        "ASAN_OPTIONS", "LD_PRELOAD", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS",
#endif
    };
    std::sort(program.begin(), program.end());
    EXPECT_EQ(platform::NamesKeptForRoot(platform::RootsList::kProgram), program);
    std::vector<std::string> helper = program;
    helper.push_back("PKEXEC_UID");
    std::sort(helper.begin(), helper.end());
    EXPECT_EQ(platform::NamesKeptForRoot(platform::RootsList::kHelper), helper);
}

// Run as root, the program starts again on the list unless it runs on it already, in any order:
// so the start on the list goes on. One that names itself the start on the list (the log
// carried) but is not ends instead of starting once more.
TEST_F(RootEnvironment, StartsAgainOnlyOffTheListAndOnce) {
    const std::string report = InChildWith(dir, {}, [] {
        const char* given[] = {"DISPLAY=:7", "GTK_MODULES=/home/user/x.so", kHome, kRuntime, nullptr};
        const std::vector<std::string> list = platform::CleanEnvironmentForRoot(given).entries;
        std::vector<std::string> reversed(list.rbegin(), list.rend()), twice = list, forged = list;
        twice.push_back(kHome);
        forged.push_back("GTK_MODULES=/home/user/x.so");
        const std::string carried = "ORLUNE_ROOT_RESET=dropped: GTK_MODULES";
        const std::pair<const char*, std::vector<std::string>> cases[] = {
            {"given", {given, given + 4}},
            {"the list", list},
            {"the list carried", [&] { auto e = list; e.push_back(carried); return e; }()},
            {"the list reversed, carried", [&] { auto e = reversed; e.insert(e.begin(), carried); return e; }()},
            {"a name twice", twice},
            {"another list carried", [&] { auto e = forged; e.push_back(carried); return e; }()},
        };
        std::string out;
        for (const auto& [name, entries] : cases) {
            // Started again, this test program runs no test and ends well.
            const int code = testsupport::InChild([&] {
                std::vector<std::string> storage = entries;
                std::vector<char*> environment;
                for (std::string& entry : storage) environment.push_back(entry.data());
                environment.push_back(nullptr);
                std::string self = "core_tests", filter = "--gtest_filter=-*";
                char* argv[] = {self.data(), filter.data(), nullptr};
                const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (quiet < 0 || ::dup2(quiet, 1) != 1 || ::dup2(quiet, 2) != 2) return 3;
                platform::StartAgainOnRootsList(argv, environment.data());
                return 42;
            });
            out += std::string(name) + ": " +
                   (code == 0 ? "started again" : code == 42 ? "went on" : code == 1 ? "ended" : std::to_string(code)) +
                   "\n";
        }
        return out;
    });
    EXPECT_EQ(report,
              "given: started again\n"
              "the list: went on\n"
              "the list carried: went on\n"
              "the list reversed, carried: went on\n"
              "a name twice: started again\n"
              "another list carried: ended\n");
}

// A bus of root's own session (root's graphical login) is the only one a root run uses: the one
// in its runtime folder, which the libraries find there, else the one in /run/user/0, then
// named; a user's address goes all the same, and without root's bus none is reached at all.
TEST_F(RootEnvironment, ReachesOnlyASessionBusOfRootsOwn) {
    const struct {
        const char* runtime;  // XDG_RUNTIME_DIR, root's; nullptr: none
        const char* socket;   // where a bus listens
        unsigned owner;
        const char* address;  // what the run gets; nullptr: none, the libraries look in its runtime folder
    } cases[] = {
        {"/mnt/run", "/mnt/run/bus", 0, nullptr},
        {"/mnt/run", "/mnt/run/bus", 65534, "disabled:"},
        {"/mnt/run", "/run/user/0/bus", 0, "disabled:"},
        {nullptr, "/run/user/0/bus", 0, "unix:path=/run/user/0/bus"},
        {nullptr, "/run/user/0/bus", 65534, "disabled:"},
        {nullptr, "/mnt/run/bus", 0, "disabled:"},
    };
    for (const auto& c : cases) {
        const std::string report =
            InChildWith(dir, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}, [&] {
                if (!testsupport::PrivateTmpfsOver({"/run"})) return std::string("no private /run");
                fs::create_directories("/run/user/0");
                if (!c.runtime) ::unsetenv("XDG_RUNTIME_DIR");
                const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, c.socket);
                if (::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::chown(c.socket, c.owner, c.owner) != 0)
                    return std::string("no socket");
                ::platform::ResetEnvironmentForRoot();
                ::close(bus);
                const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                return std::string(given ? given : "(none)");
            });
        EXPECT_EQ(report, c.address ? c.address : "(none)")
            << c.socket << " of " << c.owner << " with runtime " << (c.runtime ? c.runtime : "(none)");
    }
}

// A program that root starts gets the same list: nothing a library set since, nothing the
// program set for its own libraries alone, no preload.
TEST_F(RootEnvironment, ProgramsItStartsGetTheSameList) {
    const std::string report =
        InChildWith(dir,
                    {"DISPLAY=:7", "GTK_MODULES=/home/user/x.so", "ORLUNE_MADE_UP=user's",
                     "PATH=/home/user/bin:/usr/bin:/bin"},
                    [] {
                        platform::ResetEnvironmentForRoot();
                        const std::string own = OwnEnvironment();
                        ::setenv("GIO_EXTRA_MODULES", "/home/user/gio", 1);  // as a library might, later
                        ::setenv("LD_PRELOAD", "/home/user/preload.so", 1);
                        platform::SetProcessOnlyEnvironmentVariable("ORLUNE_PROCESS_ONLY", "1");
                        const platform::CaptureResult child = platform::RunCaptured({"env"}, 30s);
                        return own + "child:\n" + Lines(child.output);
                    });
    const std::string list = Sorted({kHome, kRuntime, kSearchPath, kNoBus, kNoBridge, "DISPLAY=:7"});
    EXPECT_EQ(report, list + "child:\n" + list);
}

// A user's run keeps the environment it was given, for itself and what it starts (but the
// preload), and logs nothing.
TEST_F(RootEnvironment, ARunAsAUserKeepsItsEnvironment) {
    const std::vector<std::string> given{"GTK_MODULES=/home/user/x.so", "ORLUNE_MADE_UP=user's",
                                         "PATH=/home/user/bin:/usr/bin:/bin",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/b"};
    const std::string report = InChildWith(
        dir, given,
        [] {
            const std::string before = OwnEnvironment();
            const std::string log = Reset();
            const platform::CaptureResult child = platform::RunCaptured({"env"}, 30s);
            return std::string(log == before ? "unchanged\n" : "changed:\n" + log) + Lines(child.output);
        },
        65534);
    std::vector<std::string> all = given;
    all.insert(all.end(), {kHome, kRuntime});
    EXPECT_EQ(report, "unchanged\n" + Sorted(all));
}

// What the start decides before main, with root's home and folder of temporary files writable by
// root's own group (2775, as a shared folder is often made): both count as not root's, and the
// decision lists no account, so that no module of the account database is loaded before libc
// itself is set up.
TEST_F(RootEnvironment, ItsGroupWritableFoldersAreNotRootsAndListNoAccount) {
    const std::string report = InChildWith(dir, {"TMPDIR=/mnt/tmp"}, [] {
        if (!testsupport::ListAFailingDirectoryService("/mnt/service"))
            return std::string("no directory service");
        fs::create_directory("/mnt/tmp");
        for (const char* folder : {"/mnt/home", "/mnt/tmp"})
            if (::chmod(folder, 02775) != 0) return std::string("no group-writable folder");
        const auto loaded = [] {
            return testsupport::ReadText("/proc/self/maps").find("libnss_orlunetest") != std::string::npos;
        };
        if (loaded()) return std::string("loaded before");
        std::string out;
        for (const std::string& line : platform::CleanEnvironmentForRoot(environ).lines)
            out += "log: " + line + "\n";
        return out + (loaded() ? "the account database's module loaded" : "no module loaded");
    });
    if (report == "no directory service") GTEST_SKIP() << "no directory service of the test's own here";
    EXPECT_EQ(report, "log: HOME was /mnt/home, not root's; now " + testsupport::RootsHome() +
                          "\nlog: TMPDIR was /mnt/tmp, not root's; now unset\nno module loaded");
}

}  // namespace
