#include "platform/root_environment.h"

#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "platform/linux/child_environment.h"
#include "platform/paths.h"

namespace platform {
namespace {

// An address that GLib and libdbus refuse at once: without any, both would start a bus of
// their own through dbus-launch, since DISPLAY is set.
constexpr const char* kNoSessionBus = "disabled:";
// Where a session of root's own keeps its bus; named when no runtime folder is, as the
// libraries look for it only in $XDG_RUNTIME_DIR.
constexpr const char* kRootsSessionBus = "/run/user/0/bus";
constexpr const char* kRootsSessionBusAddress = "unix:path=/run/user/0/bus";

enum class Kept {
    kAsIs,          // what reaches the user's display
    kNamingNoFile,  // a locale or terminal name; one holding a '/' is a path to data of the user's
    kRegularFile,   // the X authority: root reading the user's cookie is what su and sudo users
                    // expect; a relative one would be looked up wherever root's working folder is,
                    // and anything but a file (a FIFO, /dev/zero) would hold the start for ever
    kRootsOwn,      // a home as UseRootsOwnHomes leaves it: root's own
    kSetHere,       // only the value that the reset itself sets
    kCarried,       // kCarriedLog: the process's own, for no program it starts
    kHelpersOwn,    // what pkexec tells the privileged helper mode, for the helper's list alone
};

struct KeptVariable {
    std::string_view name;
    bool prefix;  // every variable whose name starts so
    Kept how;
    std::string_view value = {};  // for kSetHere
};

// The one list of a root run, for the process and for every program it starts; the privileged
// helper mode's is the same and PKEXEC_UID.
constexpr KeptVariable kKeptForRoot[] = {
    {"DISPLAY", false, Kept::kAsIs},
    {"WAYLAND_DISPLAY", false, Kept::kAsIs},
    {"XAUTHORITY", false, Kept::kRegularFile},
    {"LANG", false, Kept::kNamingNoFile},
    {"LANGUAGE", false, Kept::kNamingNoFile},
    {"LC_", true, Kept::kNamingNoFile},
    {"TERM", false, Kept::kNamingNoFile},
    {"HOME", false, Kept::kRootsOwn},
    {"XDG_CONFIG_HOME", false, Kept::kRootsOwn},
    {"XDG_DATA_HOME", false, Kept::kRootsOwn},
    {"XDG_STATE_HOME", false, Kept::kRootsOwn},
    {"XDG_CACHE_HOME", false, Kept::kRootsOwn},
    {"XDG_RUNTIME_DIR", false, Kept::kRootsOwn},
    {"PATH", false, Kept::kSetHere, kRootSearchPath},
    {"DBUS_SESSION_BUS_ADDRESS", false, Kept::kSetHere, kNoSessionBus},
    {"DBUS_SESSION_BUS_ADDRESS", false, Kept::kSetHere, kRootsSessionBusAddress},
    {"NO_AT_BRIDGE", false, Kept::kSetHere, "1"},
    {kCarriedLog, false, Kept::kCarried},
    {"PKEXEC_UID", false, Kept::kHelpersOwn},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's runtime reads its options (the tests' suppressions) and preload anew in
    // the start on this list; a program started gets no preload all the same (ChildEnvironment).
    {"ASAN_OPTIONS", false, Kept::kAsIs},
    {"UBSAN_OPTIONS", false, Kept::kAsIs},
    {"LSAN_OPTIONS", false, Kept::kAsIs},
    {"TSAN_OPTIONS", false, Kept::kAsIs},
    {"LD_PRELOAD", false, Kept::kAsIs},
#endif
};

std::atomic<bool> environment_reset{false};

// A name as the log may show it: the environment is the user's to fill with anything, and the
// log's list of names is one name after another.
std::string Printable(std::string_view name) {
    std::string shown(name);
    for (char& c : shown)
        if (c <= ' ' || c > '~' || c == ',') c = '?';
    return shown;
}

// A log line as one line, whatever the environment held.
std::string OneLine(std::string_view text) {
    std::string shown(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') c = '?';
    return shown;
}

// Whether the socket is a session bus of root's own.
bool RootsOwnBus(const std::filesystem::path& socket) {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

bool IsCarriedLog(std::string_view entry) {
    const std::string_view name = kCarriedLog;
    return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
}

// Whether given holds clean's entries and nothing else but kCarriedLog, in any order.
bool IsTheList(const char* const* given, const RootsEnvironment& clean) {
    std::vector<std::string_view> entries;
    for (const char* const* e = given; e && *e; ++e)
        if (!IsCarriedLog(*e)) entries.emplace_back(*e);
    std::vector<std::string_view> wanted(clean.entries.begin(), clean.entries.end());
    std::sort(entries.begin(), entries.end());
    std::sort(wanted.begin(), wanted.end());
    return entries == wanted;
}

// The start again runs /proc/self/exe, which the kernel names the process after ("exe"): the
// program file's own name back, as ps, pgrep and killall look for it.
void NameAfterProgramFile() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return;
    path[length] = '\0';
    const char* name = std::strrchr(path, '/');
    ::prctl(PR_SET_NAME, name ? name + 1 : path);
}

// Before any library's initialiser: no log yet, and nothing of the process to unwind.
[[noreturn]] void EndBeforeStart(const std::string& why) {
    std::fprintf(stderr, "Run as root, the program %s; it ends\n", why.c_str());
    ::_exit(1);
}

bool Kept(std::string_view entry, RootsList list) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string_view name = entry.substr(0, equals), value = entry.substr(equals + 1);
    for (const KeptVariable& kept : kKeptForRoot) {
        if (kept.prefix ? !name.starts_with(kept.name) : name != kept.name) continue;
        bool keep = false;
        switch (kept.how) {
            case Kept::kAsIs:
            case Kept::kRootsOwn:
                keep = true;
                break;
            case Kept::kNamingNoFile:
                keep = value.find('/') == std::string_view::npos;
                break;
            case Kept::kRegularFile: {
                // Where it leads, as the X library opens it, without opening it here.
                struct stat st {};
                keep = value.starts_with('/') && ::stat(std::string(value).c_str(), &st) == 0 && S_ISREG(st.st_mode);
                break;
            }
            case Kept::kSetHere:
                keep = value == kept.value;
                break;
            case Kept::kCarried:
                break;
            case Kept::kHelpersOwn:
                keep = list == RootsList::kHelper;
                break;
        }
        if (keep) return true;
    }
    return false;
}

}  // namespace

bool KeptForRoot(std::string_view entry) { return Kept(entry, RootsList::kProgram); }

std::vector<std::string> NamesKeptForRoot(RootsList list) {
    std::vector<std::string> names;
    for (const KeptVariable& kept : kKeptForRoot)
        if (kept.how != Kept::kCarried && (kept.how != Kept::kHelpersOwn || list == RootsList::kHelper))
            names.push_back(std::string(kept.name) + (kept.prefix ? "*" : ""));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool EnvironmentResetForRoot() { return environment_reset; }

RootsEnvironment CleanEnvironmentForRoot(const char* const* given, RootsList list) {
    RootsEnvironment clean;
    std::map<std::string, std::string> variables;
    std::vector<std::string> dropped;
    for (const char* const* e = given; e && *e; ++e) {
        const std::string_view entry(*e);
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            dropped.push_back(Printable(entry.substr(0, equals)));
            continue;
        }
        const std::string name(entry.substr(0, equals));
        if (name == kCarriedLog) {
            if (!clean.carried) clean.carried.emplace(entry.substr(equals + 1));
            continue;
        }
        variables.emplace(name, entry.substr(equals + 1));  // the first of a name, as getenv finds it
    }
    for (const std::string& line : UseRootsOwnHomes(variables)) clean.lines.push_back(OneLine(line));

    std::map<std::string, std::string> kept;
    for (const auto& [name, value] : variables) {
        if (Kept(name + "=" + value, list))
            kept.emplace(name, value);
        else
            dropped.push_back(Printable(name) + (name == "PATH" ? " (replaced)" : ""));
    }
    kept["PATH"] = kRootSearchPath;
    // A user's session bus admits no other user, root included: a root run has the bus of a
    // session of root's own, in root's runtime folder, or none at all.
    const auto runtime = kept.find("XDG_RUNTIME_DIR");
    if (runtime != kept.end() && runtime->second.starts_with('/')) {
        if (RootsOwnBus(std::filesystem::path(runtime->second) / "bus"))
            kept.erase("DBUS_SESSION_BUS_ADDRESS");  // the libraries find it there
        else
            kept["DBUS_SESSION_BUS_ADDRESS"] = kNoSessionBus;
    } else {
        kept["DBUS_SESSION_BUS_ADDRESS"] = RootsOwnBus(kRootsSessionBus) ? kRootsSessionBusAddress : kNoSessionBus;
    }
    // GTK's accessibility bridge would connect to the bus that the user's display names (its
    // AT_SPI_BUS property): an address of the user's choosing, on a bus that admits no other user.
    kept["NO_AT_BRIDGE"] = "1";
    for (const auto& [name, value] : kept) clean.entries.push_back(name + "=" + value);

    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end());
        std::string line = "the environment is reset; dropped:";
        for (size_t i = 0; i < dropped.size(); ++i) line += (i ? ", " : " ") + dropped[i];
        clean.lines.push_back(std::move(line));
    }
    return clean;
}

void StartAgainOnRootsList(char** argv, char** envp, RootsList list) {
    if (::geteuid() != 0) return;
    // A library that the decision loads (the password database's modules) finds no variable.
    static char* none[] = {nullptr};
    environ = none;
    const RootsEnvironment clean = CleanEnvironmentForRoot(envp, list);
    environ = envp;
    if (IsTheList(envp, clean)) {
        if (clean.carried) NameAfterProgramFile();
        return;
    }
    // Only the start again carries the log, and it starts no other: off the list (the variable
    // given by hand, or root's folders changed between the two starts), it ends.
    if (clean.carried)
        EndBeforeStart(std::string("was given ") + kCarriedLog + " off root's short environment");
    std::vector<std::string> storage = clean.entries;
    std::string log;
    for (const std::string& line : clean.lines) log += (log.empty() ? "" : "\n") + line;
    storage.push_back(std::string(kCarriedLog) + "=" + log);
    std::vector<char*> environment;
    for (std::string& entry : storage) environment.push_back(entry.data());
    environment.push_back(nullptr);
    ::execve("/proc/self/exe", argv, environment.data());
    EndBeforeStart(std::string("cannot start again on root's short environment (") + std::strerror(errno) + ")");
}

std::vector<std::string> ResetEnvironmentForRoot() {
    std::vector<std::string> lines;
    if (::geteuid() != 0) return lines;
    const RootsEnvironment clean = CleanEnvironmentForRoot(environ);
    if (clean.carried) {
        std::string_view rest = *clean.carried;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            if (const std::string line = OneLine(rest.substr(0, end)); !line.empty()) lines.push_back(line);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    if (!IsTheList(environ, clean)) {
        // Started without the pre-initialisation: the list all the same, for what reads it from now on.
        ::clearenv();
        for (const std::string& entry : clean.entries) {
            const size_t equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
        lines.insert(lines.end(), clean.lines.begin(), clean.lines.end());
    }
    ::unsetenv(kCarriedLog);
    environment_reset = true;
    return lines;
}

}  // namespace platform
