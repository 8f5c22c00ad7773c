#include "platform/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr const char* kAutostartEntryName = "OrluneHID.desktop";

std::filesystem::path XdgHome(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / fallback;
    return {};
}

bool ReadFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The raw value of key in group (of a desktop entry or mimeapps.list); false when absent.
bool GroupValue(const std::string& text, const std::string& group, const std::string& key, std::string& value) {
    std::istringstream in(text);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            in_group = line == "[" + group + "]";
            continue;
        }
        if (in_group && line.compare(0, key.size() + 1, key + "=") == 0) {
            value = line.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

bool DesktopValue(const std::string& text, const std::string& key, std::string& value) {
    return GroupValue(text, "Desktop Entry", key, value);
}

// mimeapps.list with key=value set in [Default Applications]; other lines kept as they were.
std::string WithDefaultApplication(const std::string& text, const std::string& key, const std::string& value) {
    std::istringstream in(text);
    std::string line, out;
    bool in_group = false, group_seen = false, written = false;
    auto flush_entry = [&] {
        if (in_group && !written) {
            out += key + "=" + value + "\n";
            written = true;
        }
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            flush_entry();
            in_group = line == "[Default Applications]";
            group_seen = group_seen || in_group;
        } else if (in_group && line.compare(0, key.size() + 1, key + "=") == 0) {
            if (!written) out += key + "=" + value + "\n";
            written = true;
            continue;
        }
        out += line + "\n";
    }
    flush_entry();
    if (!group_seen) out += "[Default Applications]\n" + key + "=" + value + "\n";
    return out;
}

// Missing folders are made 0700, as the XDG homes are, by the rule of every write.
bool WriteText(const std::filesystem::path& path, const std::string& text, std::string* error) {
    AtomicWriteOptions options;
    options.new_folder_mode = 0700;
    std::string why;
    if (WriteFileAtomically(path, text, options, &why)) return true;
    if (error) *error = "cannot write " + path.string() + (why.empty() ? "" : ": " + why);
    return false;
}

// The absolute folders of $XDG_CONFIG_DIRS in their order, else /etc/xdg.
std::vector<std::filesystem::path> ConfigDirs() {
    std::vector<std::filesystem::path> dirs;
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    std::istringstream list(value ? value : "");
    std::string dir;
    // Relative folders are no folders of the list; none at all means /etc/xdg.
    while (std::getline(list, dir, ':')) {
        if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    }
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    return dirs;
}

// A desktop entry's string value: backslashes, line breaks, tabs and outer blanks escaped.
std::string DesktopEntryString(const std::string& text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = c == '\\'   ? "\\\\"
                             : c == '\n' ? "\\n"
                             : c == '\t' ? "\\t"
                             : c == '\r' ? "\\r"
                             // Readers drop the blanks around a value.
                             : c == ' ' && (i == 0 || i + 1 == text.size()) ? "\\s"
                                                                            : nullptr;
        if (escape) {
            value += escape;
        } else {
            value += c;
        }
    }
    return value;
}

// A desktop entry's string value as a reader takes it: the escapes above undone.
std::string DesktopEntryUnescape(const std::string& value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char c = value[++i];
        text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return text;
}

// The program as one quoted Exec argument: backslash before " ` $ \, and % doubled (also
// inside quotes).
std::string QuotedExecArgument(const std::filesystem::path& program) {
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + '"';
}

// The characters that the Desktop Entry format reserves in an unquoted Exec argument, and the
// control characters, which no launcher reads alike.
bool NeedsExecQuoting(const std::string& argument) {
    for (const unsigned char c : argument) {
        if (c < 0x20 || c == 0x7f) return true;
        if (std::strchr(" \"'\\><~|&;$*?#()`", c)) return true;
    }
    return false;
}

// What versions before the own key wrote as the user's autostart entry: the program always
// quoted, no key of ours. Still ours when found exactly so.
std::string OlderUserAutostartEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=" +
           DesktopEntryString(QuotedExecArgument(executable) + " -startupLaunch") +
           "\nPath=" + DesktopEntryString(executable.parent_path().string()) +
           "\nTryExec=" + DesktopEntryString(executable.string()) + "\n";
}

std::string OwnKeyLine() { return std::string(kOwnEntryKey) + "=true\n"; }

// UTF-8 as GLib takes it: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t code = length == 1 ? c : c & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string Octal(mode_t mode) {
    std::ostringstream text;
    text << std::oct << std::setw(4) << std::setfill('0') << mode;
    return text.str();
}

// Makes the missing folders up to folder, each 0755 whatever the umask: every user's session
// reads what lies in them.
bool MakeFoldersOpenToAll(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path at = folder;
         at != at.root_path() && !std::filesystem::exists(std::filesystem::symlink_status(at, ec));
         at = at.parent_path())
        missing.push_back(at);
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::chmod(at->c_str(), 0755) != 0) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path DataHome() { return XdgHome("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path ConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path StateHome() { return XdgHome("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path CacheHome() { return XdgHome("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path SystemConfigDir() { return ConfigDirs().front(); }

std::string DesktopEntryPathRefusal(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.find('%') != std::string::npos) return "a '%' in the path of this program: " + text;
    if (!IsUtf8(text)) return "the path of this program is not valid UTF-8: " + text;
    return {};
}

std::string AutostartPathRefusal(const std::filesystem::path& path) {
    // Every login runs the entry: its path is one plain line.
    for (const unsigned char c : path.string()) {
        if (c < 0x20 || c == 0x7f) return "control characters in the path of this program";
    }
    return DesktopEntryPathRefusal(path);
}

std::string DesktopExecLine(const std::filesystem::path& program, const std::string& args) {
    std::string argument;
    if (NeedsExecQuoting(program.string())) {
        argument = QuotedExecArgument(program);
    } else {
        // "%%" is a percent sign, quoted or not.
        for (char c : program.string()) argument += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return DesktopEntryString(args.empty() ? argument : argument + " " + args);
}

std::filesystem::path UrlSchemeEntryPath(const std::string& scheme) {
    std::filesystem::path data = DataHome();
    return data.empty() ? data : data / "applications" / ("orlune-" + scheme + ".desktop");
}

bool ReadUrlSchemeCommand(const std::string& scheme, std::string& command) {
    std::filesystem::path path = UrlSchemeEntryPath(scheme);
    std::string text, value;
    if (path.empty() || !ReadFile(path, text) || !DesktopValue(text, "Exec", value)) return false;
    if (value.size() > 2048) return false;
    command = value;
    return true;
}

bool RegisterUrlScheme(const std::string& scheme, const std::filesystem::path& executable, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (std::string why = DesktopEntryPathRefusal(executable); !why.empty()) return fail(why);
    const std::filesystem::path entry = UrlSchemeEntryPath(scheme);
    const std::filesystem::path config = ConfigHome();
    if (entry.empty() || config.empty()) return fail("neither the XDG folders nor HOME are set");
    const std::string command = DesktopExecLine(executable, "%u");
    const std::string key = "x-scheme-handler/" + scheme;
    std::string stored, mimeapps, chosen, why;
    ReadFile(config / "mimeapps.list", mimeapps);
    if (ReadUrlSchemeCommand(scheme, stored) && stored == command) {
        // A default of any kind stands: ours, or another handler that the user chose.
        if (GroupValue(mimeapps, "Default Applications", key, chosen)) return false;
    } else {
        const std::string text = "[Desktop Entry]\nType=Application\nName=URL:" + scheme +
                                 " Protocol\nExec=" + command + "\nMimeType=" + key + ";\nNoDisplay=true\n" +
                                 OwnKeyLine();
        if (!WriteText(entry, text, &why)) return fail(why);
    }
    if (!WriteText(config / "mimeapps.list", WithDefaultApplication(mimeapps, key, entry.filename().string()), &why))
        return fail(why);
    return true;
}

std::filesystem::path AutostartEntryPath() { return SystemConfigDir() / "autostart" / kAutostartEntryName; }

std::string AutostartEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=" +
           DesktopExecLine(executable, "-startupLaunch") +
           "\nPath=" + DesktopEntryString(executable.parent_path().string()) + "\n" + OwnKeyLine();
}

bool CreateAutostartEntry(const std::filesystem::path& executable, std::string* error, std::string* note) {
    return WriteFileForAllUsers(AutostartEntryPath(), AutostartEntryText(executable), error, note);
}

std::string MenuEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=Vantorell Orlune Utility\nGenericName=Headset Utility\n"
           "Comment=Settings, firmware updates and eye tracking of the Orlune headset\nIcon=" +
           std::string(kMenuIconName) + "\nTryExec=" + DesktopEntryString(executable.string()) +
           "\nExec=" + DesktopExecLine(executable, "") +
           "\nTerminal=false\nCategories=Settings;HardwareSettings;\nKeywords=VR;headset;SteamVR;eye tracking;\n"
           "StartupWMClass=OrluneHID\n" + OwnKeyLine();
}

bool WriteFileForAllUsers(const std::filesystem::path& entry, const std::string& data, std::string* error,
                          std::string* note) {
    const std::filesystem::path folder = entry.parent_path();
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!MakeFoldersOpenToAll(folder)) return fail("cannot make " + folder.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(folder.string() + " is no folder");
    if (st.st_uid == ::geteuid() && (st.st_mode & 0055) != 0055) {
        const mode_t opened = (st.st_mode & 07777) | 0055;
        if (::chmod(folder.c_str(), opened) != 0)
            return fail("cannot open " + folder.string() + " to all: " + std::strerror(errno));
        if (note) *note = "opened " + folder.string() + " to " + Octal(opened) + " (it was " + Octal(st.st_mode & 07777) + ")";
    }
    // An entry of another user is not rewritten keeping that owner: ours takes its place.
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid() &&
        ::unlink(entry.c_str()) != 0)
        return fail("cannot remove " + entry.string() + ": " + std::strerror(errno));
    AtomicWriteOptions options;
    options.new_file_mode = 0644;
    options.force_mode = true;
    return WriteFileAtomically(entry, data, options, error);
}

std::filesystem::path UserAutostartEntryPath() {
    const std::filesystem::path config = ConfigHome();
    return config.empty() ? config : config / "autostart" / kAutostartEntryName;
}

std::string UserAutostartEntryText(const std::filesystem::path& executable) {
    return AutostartEntryText(executable) + "TryExec=" + DesktopEntryString(executable.string()) + "\n";
}

UserAutostart ReadUserAutostart(const std::filesystem::path& executable) {
    const std::filesystem::path entry = UserAutostartEntryPath();
    struct stat st {};
    if (entry.empty() || ::lstat(entry.c_str(), &st) != 0) return UserAutostart::kNone;
    // A link, or an entry far larger than ours, is not of our writing.
    if (!S_ISREG(st.st_mode) || st.st_size > 65536) return UserAutostart::kUsers;
    std::string text, value, tryexec;
    if (!ReadFile(entry, text)) return UserAutostart::kUsers;
    // The freedesktop way (and GNOME's) for a user to turn an entry off: theirs from then on.
    if ((DesktopValue(text, "Hidden", value) && value == "true") ||
        (DesktopValue(text, "X-GNOME-Autostart-enabled", value) && value == "false"))
        return UserAutostart::kUsers;
    if (!DesktopValue(text, "TryExec", tryexec)) return UserAutostart::kUsers;
    const std::filesystem::path named = DesktopEntryUnescape(tryexec);
    const bool own = DesktopValue(text, kOwnEntryKey, value) && value == "true";
    if (!own && text != OlderUserAutostartEntryText(named)) return UserAutostart::kUsers;
    if (named == executable)
        return own && text == UserAutostartEntryText(executable) ? UserAutostart::kThisCopy
                                                                 : UserAutostart::kThisCopyOld;
    std::error_code ec;
    return std::filesystem::is_regular_file(named, ec) ? UserAutostart::kOtherCopy : UserAutostart::kRemovedCopy;
}

bool RemoveUserAutostartEntry(std::string* error) {
    const std::filesystem::path entry = UserAutostartEntryPath();
    if (entry.empty() || ::unlink(entry.c_str()) == 0 || errno == ENOENT) return true;
    if (error) *error = "cannot remove " + entry.string() + ": " + std::strerror(errno);
    return false;
}

bool CreateUserAutostartEntry(const std::filesystem::path& executable, std::string* error) {
    if (std::string why = AutostartPathRefusal(executable); !why.empty()) {
        if (error) *error = why;
        return false;
    }
    const std::filesystem::path entry = UserAutostartEntryPath();
    if (entry.empty()) {
        if (error) *error = "neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }
    return WriteText(entry, UserAutostartEntryText(executable), error);
}

std::vector<std::filesystem::path> AutostartEntryFolders() {
    std::vector<std::filesystem::path> folders;
    if (const std::filesystem::path user = UserAutostartEntryPath(); !user.empty())
        folders.push_back(user.parent_path());
    bool system_listed = false;
    for (const std::filesystem::path& dir : ConfigDirs()) {
        folders.push_back(dir / "autostart");
        system_listed =
            system_listed || dir.lexically_normal() == "/etc/xdg" || dir.lexically_normal() == "/etc/xdg/";
    }
    // The root helper writes to /etc/xdg whatever the user's variable says.
    if (!system_listed) folders.emplace_back("/etc/xdg/autostart");
    return folders;
}

bool AutostartEntryExists() {
    std::error_code ec;
    for (const std::filesystem::path& folder : AutostartEntryFolders()) {
        if (std::filesystem::is_regular_file(folder / kAutostartEntryName, ec)) return true;
    }
    return false;
}

bool AllUsersAutostartEntryExists() {
    const std::filesystem::path user = UserAutostartEntryPath();
    std::error_code ec;
    for (const std::filesystem::path& folder : AutostartEntryFolders()) {
        if (!user.empty() && folder == user.parent_path()) continue;
        if (std::filesystem::is_regular_file(folder / kAutostartEntryName, ec)) return true;
    }
    return false;
}

int EnsureApplicationEntry(const std::string& entry_id, const std::string& app_name, const std::string& app_id,
                           const std::filesystem::path& executable, std::string* error) {
    if (entry_id.empty() || app_name.empty() || app_id.empty()) return -1;
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return -4;
    };
    if (std::string why = DesktopEntryPathRefusal(executable); !why.empty()) return fail(why);
    const std::filesystem::path data = DataHome();
    if (data.empty()) return fail("neither XDG_DATA_HOME nor HOME is set");
    const std::filesystem::path path = data / "applications" / (entry_id + ".desktop");
    // The entry is ours by its name: whatever differs from what this copy writes is replaced.
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + DesktopEntryString(app_name) +
        "\nExec=" + DesktopExecLine(executable, "") +
        "\nPath=" + DesktopEntryString(executable.parent_path().string()) +
        "\nIcon=" + DesktopEntryString((executable.parent_path() / "images" / "icon.png").string()) +
        "\nStartupWMClass=OrluneHID\nX-Vantorell-AppId=" + DesktopEntryString(app_id) + "\n" + OwnKeyLine();
    std::string stored, why;
    const bool exists = ReadFile(path, stored);
    if (exists && stored == entry) return 0;
    if (!WriteText(path, entry, &why)) return fail(why);
    return exists ? 1 : 2;
}

bool IsProcessElevated() { return ::geteuid() == 0; }

bool IsDebuggerAttached() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
}

}  // namespace platform
