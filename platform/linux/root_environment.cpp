#include "platform/root_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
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
    kAbsolutePath,  // the X authority: root reading the user's cookie is what su and sudo users expect;
                    // a relative one would be looked up wherever root's working folder is
    kRootsOwn,      // a home as UseRootsOwnHomes leaves it: root's own
    kSetHere,       // only the value that the reset itself sets
};

struct KeptVariable {
    std::string_view name;
    bool prefix;  // every variable whose name starts so
    Kept how;
    std::string_view value = {};  // for kSetHere
};

// The one list of a root run, for the process and for every program it starts.
constexpr KeptVariable kKeptForRoot[] = {
    {"DISPLAY", false, Kept::kAsIs},
    {"WAYLAND_DISPLAY", false, Kept::kAsIs},
    {"XAUTHORITY", false, Kept::kAbsolutePath},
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
};

std::atomic<bool> environment_reset{false};

// A name as the log may show it: the environment is the user's to fill with anything.
std::string Printable(std::string_view name) {
    std::string shown(name);
    for (char& c : shown)
        if (c <= ' ' || c > '~' || c == ',') c = '?';
    return shown;
}

// Whether the socket is a session bus of root's own.
bool RootsOwnBus(const std::filesystem::path& socket) {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

}  // namespace

bool KeptForRoot(std::string_view entry) {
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
            case Kept::kAbsolutePath:
                keep = value.starts_with('/');
                break;
            case Kept::kSetHere:
                keep = value == kept.value;
                break;
        }
        if (keep) return true;
    }
    return false;
}

bool EnvironmentResetForRoot() { return environment_reset; }

std::vector<std::string> ResetEnvironmentForRoot() {
    std::vector<std::string> lines;
    if (::geteuid() != 0) return lines;
    for (std::string& line : UseRootsOwnHomes()) lines.push_back(std::move(line));

    std::vector<std::string> kept, dropped;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (KeptForRoot(entry)) {
            kept.emplace_back(entry);
            continue;
        }
        std::string name = Printable(entry.substr(0, entry.find('=')));
        if (name == "PATH") name += " (replaced)";
        dropped.push_back(std::move(name));
    }
    // The entries kept are copies: clearenv lets go of the table that environ pointed to.
    ::clearenv();
    for (const std::string& entry : kept) {
        const size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    ::setenv("PATH", kRootSearchPath, 1);
    // A user's session bus admits no other user, root included: a root run has the bus of a
    // session of root's own, in root's runtime folder, or none at all.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        if (RootsOwnBus(std::filesystem::path(runtime) / "bus"))
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the libraries find it there
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
    } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS",
                 RootsOwnBus(kRootsSessionBus) ? kRootsSessionBusAddress : kNoSessionBus, 1);
    }
    // GTK's accessibility bridge would connect to the bus that the user's display names (its
    // AT_SPI_BUS property): an address of the user's choosing, on a bus that admits no other user.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    environment_reset = true;

    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end());
        std::string line = "the environment is reset; dropped:";
        for (size_t i = 0; i < dropped.size(); ++i) line += (i ? ", " : " ") + dropped[i];
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace platform
