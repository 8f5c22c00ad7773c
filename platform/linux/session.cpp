#include "platform/session.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/files.h"
#include "platform/path_trust.h"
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

constexpr const char* kDesktopGroup = "Desktop Entry";
constexpr const char* kDefaultsGroup = "Default Applications";
// Far more than an entry or mimeapps.list holds: a larger file is not read.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

enum class FileRead { kRead, kMissing, kFailed };

// Reads a file that may be rewritten after: only a file that is not there is "no file yet". Any
// other failure (a file its user cannot read, such as one that a program run with sudo left
// behind, or a folder in its place) is kFailed with why, and then nothing may be written over it.
FileRead ReadForRewrite(const std::filesystem::path& path, std::string& text, std::string& why) {
    std::string reason;
    switch (ReadWholeFile(path, text, kMaxKeyFileBytes, &reason)) {
        case ReadFileResult::kOk:
            return FileRead::kRead;
        case ReadFileResult::kNotFound:
            return FileRead::kMissing;
        default:
            why = "cannot read " + path.string() + ": " + reason;
            return FileRead::kFailed;
    }
}

// A desktop entry or mimeapps.list as GLib and the desktops read it: blanks around '=', the
// last of repeated keys, booleans, comments, groups and locale keys mean what they mean there.
class KeyFile {
  public:
    // False, with why, for a text that GLib does not load (then no desktop uses it either).
    bool Load(const std::string& text, std::string* why = nullptr) {
        GError* error = nullptr;
        const bool loaded = g_key_file_load_from_data(file_.get(), text.data(), text.size(),
                                                      GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS |
                                                                    G_KEY_FILE_KEEP_TRANSLATIONS),
                                                      &error);
        if (!loaded && why) *why = error ? error->message : "unreadable";
        g_clear_error(&error);
        return loaded;
    }
    // The value as written (escapes kept).
    std::optional<std::string> Raw(const char* group, const char* key) const {
        return Take(g_key_file_get_value(file_.get(), group, key, nullptr));
    }
    // The string value, escapes undone.
    std::optional<std::string> String(const char* group, const char* key) const {
        return Take(g_key_file_get_string(file_.get(), group, key, nullptr));
    }
    // Set only when the key holds a boolean GLib takes ("true", "false", "1", "0").
    std::optional<bool> Boolean(const char* group, const char* key) const {
        GError* error = nullptr;
        const bool value = g_key_file_get_boolean(file_.get(), group, key, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return value;
    }
    void SetRaw(const char* group, const char* key, const std::string& value) {
        g_key_file_set_value(file_.get(), group, key, value.c_str());
    }
    void Remove(const char* group, const char* key) {
        g_key_file_remove_key(file_.get(), group, key, nullptr);
    }
    // The file as GLib itself writes it (as it does for mimeapps.list).
    std::string Data() const { return Take(g_key_file_to_data(file_.get(), nullptr, nullptr)).value_or(""); }

  private:
    static std::optional<std::string> Take(gchar* value) {
        if (!value) return std::nullopt;
        std::string text = value;
        g_free(value);
        return text;
    }
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file_{g_key_file_new(), &g_key_file_free};
};

// The Exec value of the handler entry at path, as written (unset when GLib does not load the
// entry, it has no Exec or one longer than 2048 bytes); kFailed, with why, when it cannot be read.
FileRead ReadHandlerCommand(const std::filesystem::path& path, std::optional<std::string>& command, std::string& why,
                            std::optional<std::string>* tryexec = nullptr) {
    std::string text;
    const FileRead read = ReadForRewrite(path, text, why);
    KeyFile entry;
    if (read == FileRead::kRead && entry.Load(text)) {
        command = entry.Raw(kDesktopGroup, "Exec");
        if (command && command->size() > 2048) command.reset();
        if (tryexec) *tryexec = entry.String(kDesktopGroup, "TryExec");
    }
    return read;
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

// The absolute folders of a search-path variable ($XDG_CONFIG_DIRS, $XDG_DATA_DIRS) in their
// order, else fallback's.
std::vector<std::filesystem::path> SearchDirs(const char* variable, const char* fallback) {
    std::vector<std::filesystem::path> dirs;
    const char* value = std::getenv(variable);
    // Relative folders are no folders of the list; none at all means the fallback.
    for (const char* list : {value ? value : "", fallback}) {
        std::istringstream in(list);
        std::string dir;
        while (std::getline(in, dir, ':')) {
            if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
        }
        if (!dirs.empty()) break;
    }
    return dirs;
}

std::vector<std::filesystem::path> ConfigDirs() { return SearchDirs("XDG_CONFIG_DIRS", "/etc/xdg"); }
std::vector<std::filesystem::path> DataDirs() { return SearchDirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share"); }

// The program that an entry's Exec starts, as GLib splits the command; unset when it has none.
std::optional<std::filesystem::path> ExecProgram(const KeyFile& entry) {
    const std::optional<std::string> exec = entry.String(kDesktopGroup, "Exec");
    gchar** argv = nullptr;
    if (!exec || !g_shell_parse_argv(exec->c_str(), nullptr, &argv, nullptr)) return std::nullopt;
    std::optional<std::filesystem::path> program;
    if (argv[0]) program = argv[0];
    g_strfreev(argv);
    return program;
}

// Whether the entry file_name that a desktop finds in the system's data folders (in the first
// that holds it, as GLib looks) starts executable: the menu entry that the package installed
// for this copy.
bool SystemEntryStarts(const std::string& file_name, const std::filesystem::path& executable) {
    for (const std::filesystem::path& dir : DataDirs()) {
        std::string text, why;
        const FileRead read = ReadForRewrite(dir / "applications" / file_name, text, why);
        if (read == FileRead::kMissing) continue;
        KeyFile entry;
        if (read == FileRead::kFailed || !entry.Load(text) || entry.Boolean(kDesktopGroup, "Hidden") == true)
            return false;
        return ExecProgram(entry) == executable;
    }
    return false;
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
std::string OlderAutostartEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=" +
           DesktopEntryString(QuotedExecArgument(executable) + " -startupLaunch") +
           "\nPath=" + DesktopEntryString(executable.parent_path().string()) +
           "\nTryExec=" + DesktopEntryString(executable.string()) + "\n";
}

// What versions before the own key wrote as the handler entry of scheme and as the application
// entry (whose name and id are taken as the entry holds them).
std::string OlderHandlerEntryText(const std::string& scheme, const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=URL:" + scheme +
           " Protocol\nExec=" + DesktopEntryString(QuotedExecArgument(executable) + " %u") +
           "\nMimeType=x-scheme-handler/" + scheme + ";\nNoDisplay=true\n";
}
std::string OlderApplicationEntryText(const KeyFile& entry, const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=" + entry.Raw(kDesktopGroup, "Name").value_or("") +
           "\nExec=" + DesktopEntryString(QuotedExecArgument(executable)) +
           "\nPath=" + DesktopEntryString(executable.parent_path().string()) +
           "\nIcon=" + DesktopEntryString((executable.parent_path() / "images" / "icon.png").string()) +
           "\nStartupWMClass=OrluneHID\nX-Vantorell-AppId=" +
           entry.Raw(kDesktopGroup, "X-Vantorell-AppId").value_or("") + "\n";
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

std::string DesktopEntryRefusal(const std::filesystem::path& executable) {
    if (std::string why = DesktopEntryPathRefusal(executable); !why.empty()) return why;
    if (std::string why = OthersCouldEverPutAFileAt(executable, ::geteuid()); !why.empty())
        return "another user could change this copy (" + why + ")";
    return {};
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
    const std::filesystem::path path = UrlSchemeEntryPath(scheme);
    std::optional<std::string> stored;
    std::string why;
    if (path.empty() || ReadHandlerCommand(path, stored, why) != FileRead::kRead || !stored) return false;
    command = *stored;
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
    const std::filesystem::path mimeapps_path = config / "mimeapps.list";
    // Nothing is written while either file cannot be read: the user's other defaults and
    // associations in mimeapps.list would be lost with it.
    std::string mimeapps_text, why;
    if (ReadForRewrite(mimeapps_path, mimeapps_text, why) == FileRead::kFailed) return fail(why);
    KeyFile mimeapps;
    if (!mimeapps.Load(mimeapps_text, &why)) return fail("cannot read " + mimeapps_path.string() + ": " + why);
    std::optional<std::string> stored, stored_tryexec;
    if (ReadHandlerCommand(entry, stored, why, &stored_tryexec) == FileRead::kFailed) return fail(why);
    // An entry that earlier versions wrote without TryExec is rewritten once: with it, the
    // desktop skips the handler once the program is gone.
    if (stored == command && stored_tryexec == executable.string()) {
        // A default of any kind stands: ours, or another handler that the user chose.
        if (mimeapps.Raw(kDefaultsGroup, key.c_str())) return false;
    } else {
        const std::string text = "[Desktop Entry]\nType=Application\nName=URL:" + scheme +
                                 " Protocol\nTryExec=" + DesktopEntryString(executable.string()) + "\nExec=" +
                                 command + "\nMimeType=" + key + ";\nNoDisplay=true\n" +
                                 OwnKeyLine();
        if (!WriteText(entry, text, &why)) return fail(why);
    }
    mimeapps.SetRaw(kDefaultsGroup, key.c_str(), entry.filename().string());
    if (!WriteText(mimeapps_path, mimeapps.Data(), &why)) return fail(why);
    return true;
}

bool InstalledByPackage(const std::filesystem::path& executable, const std::atomic<bool>* cancel) {
    CaptureOptions options;
    options.timeout = std::chrono::seconds(10);
    options.cancel = cancel;
    options.null_stdin = true;
    options.max_output = 4096;
    const CaptureResult found = RunCaptured({"dpkg-query", "-S", executable.string()}, options);
    // One line, the package and the path: a diversion or another package's file says more.
    return found.exit_code == 0 && found.output == std::string(kPackageName) + ": " + executable.string() + "\n";
}

std::filesystem::path AutostartEntryPath() {
    return std::filesystem::path(kAllUsersAutostartFolder) / kAutostartEntryName;
}

// What the menu shows beside the program, and a session's list of programs started at login.
constexpr const char* kEntryCommentAndIcon =
    "Comment=Settings, firmware updates and eye tracking of the Orlune headset\nIcon=";

std::string AutostartEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=OrluneHID\n" + std::string(kEntryCommentAndIcon) +
           kMenuIconName + "\nTryExec=" + DesktopEntryString(executable.string()) + "\nExec=" +
           DesktopExecLine(executable, "-startupLaunch") + "\nPath=" +
           DesktopEntryString(executable.parent_path().string()) + "\n" + OwnKeyLine();
}

std::string MenuEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=Vantorell Orlune Utility\nGenericName=Headset Utility\n" +
           std::string(kEntryCommentAndIcon) + kMenuIconName + "\nTryExec=" + DesktopEntryString(executable.string()) +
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
    std::string why;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid() &&
        !RemoveFile(entry, &why))
        return fail(why);
    AtomicWriteOptions options;
    options.new_file_mode = 0644;
    options.force_mode = true;
    return WriteFileAtomically(entry, data, options, error);
}

std::filesystem::path UserAutostartEntryPath() {
    const std::filesystem::path config = ConfigHome();
    return config.empty() ? config : config / "autostart" / kAutostartEntryName;
}

UserAutostart ReadUserAutostart(const std::filesystem::path& executable, std::string* error) {
    const std::filesystem::path entry = UserAutostartEntryPath();
    if (entry.empty()) return UserAutostart::kNone;
    // An entry that cannot be read counts as the user's: it is never rewritten unseen.
    const auto unreadable = [&](const std::string& why) {
        if (error) *error = why;
        return UserAutostart::kUsers;
    };
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT) return UserAutostart::kNone;
        return unreadable("cannot read " + entry.string() + ": " + std::strerror(errno));
    }
    // A link, or an entry far larger than ours, is not of our writing.
    if (!S_ISREG(st.st_mode) || st.st_size > 65536) return UserAutostart::kUsers;
    std::string text, why;
    const FileRead read = ReadForRewrite(entry, text, why);
    if (read == FileRead::kMissing) return UserAutostart::kNone;
    if (read == FileRead::kFailed) return unreadable(why);
    // One that GLib does not load starts nothing and is no entry of ours.
    KeyFile file;
    if (!file.Load(text)) return UserAutostart::kUsers;
    // The freedesktop way (and GNOME's) for a user to turn an entry off: theirs from then on.
    if (file.Boolean(kDesktopGroup, "Hidden") == true ||
        file.Boolean(kDesktopGroup, "X-GNOME-Autostart-enabled") == false)
        return UserAutostart::kUsers;
    const std::optional<std::string> tryexec = file.String(kDesktopGroup, "TryExec");
    if (!tryexec) return UserAutostart::kUsers;
    const std::filesystem::path named = *tryexec;
    const bool own = file.Boolean(kDesktopGroup, kOwnEntryKey) == true;
    if (!own && text != OlderAutostartEntryText(named)) return UserAutostart::kUsers;
    if (named == executable)
        return own && text == AutostartEntryText(executable) ? UserAutostart::kThisCopy
                                                                 : UserAutostart::kThisCopyOld;
    std::error_code ec;
    return std::filesystem::is_regular_file(named, ec) ? UserAutostart::kOtherCopy : UserAutostart::kRemovedCopy;
}

bool RemoveUserAutostartEntry(std::string* error) {
    const std::filesystem::path entry = UserAutostartEntryPath();
    return entry.empty() || RemoveFile(entry, error);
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
    return WriteText(entry, AutostartEntryText(executable), error);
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

namespace {

// The programs that an entry of ours at path names (its TryExec and what its Exec starts); none
// when there is no such entry: missing, unreadable, a link, one that GLib does not load, turned
// off, or of the user's making. older is the text an older version wrote for a program.
std::vector<std::filesystem::path> ProgramsOfOwnEntry(
    const std::filesystem::path& path,
    const std::function<std::string(const KeyFile&, const std::filesystem::path&)>& older) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536)
        return {};
    std::string text, why;
    KeyFile entry;
    if (ReadForRewrite(path, text, why) != FileRead::kRead || !entry.Load(text)) return {};
    if (entry.Boolean(kDesktopGroup, "Hidden") == true ||
        entry.Boolean(kDesktopGroup, "X-GNOME-Autostart-enabled") == false)
        return {};
    std::vector<std::filesystem::path> programs;
    const std::optional<std::string> tryexec = entry.String(kDesktopGroup, "TryExec");
    if (tryexec) programs.emplace_back(*tryexec);
    if (const auto exec = ExecProgram(entry); exec && (programs.empty() || *exec != programs.front()))
        programs.push_back(*exec);
    const bool ours =
        entry.Boolean(kDesktopGroup, kOwnEntryKey) == true ||
        std::any_of(programs.begin(), programs.end(),
                    [&](const std::filesystem::path& program) { return text == older(entry, program); });
    return ours ? programs : std::vector<std::filesystem::path>{};
}

// The scheme's default in mimeapps.list goes with its handler entry, when it names that entry
// alone; the file's other defaults and associations stay.
bool RemoveSchemeDefault(const std::string& scheme, const std::string& handler, std::string* error) {
    const std::filesystem::path config = ConfigHome();
    const std::filesystem::path path = config / "mimeapps.list";
    const std::string key = "x-scheme-handler/" + scheme;
    std::string text, why;
    KeyFile mimeapps;
    const FileRead read = config.empty() ? FileRead::kMissing : ReadForRewrite(path, text, why);
    if (read == FileRead::kMissing) return true;
    if (read == FileRead::kFailed || !mimeapps.Load(text, &why)) {
        if (error) *error = "cannot read " + path.string() + ": " + why;
        return false;
    }
    const std::optional<std::string> named = mimeapps.String(kDefaultsGroup, key.c_str());
    if (named != handler && named != handler + ";") return true;
    mimeapps.Remove(kDefaultsGroup, key.c_str());
    return WriteText(path, mimeapps.Data(), error);
}

}  // namespace

std::vector<TakenBackEntry> TakeBackRefusedEntries(const std::string& scheme, const std::string& entry_id) {
    using Older = std::function<std::string(const KeyFile&, const std::filesystem::path&)>;
    const std::filesystem::path handler = UrlSchemeEntryPath(scheme);
    const std::filesystem::path data = DataHome();
    const std::pair<std::filesystem::path, Older> entries[] = {
        {UserAutostartEntryPath(),
         [](const KeyFile&, const std::filesystem::path& p) { return OlderAutostartEntryText(p); }},
        {handler,
         [&](const KeyFile&, const std::filesystem::path& p) { return OlderHandlerEntryText(scheme, p); }},
        {data.empty() ? data : data / "applications" / (entry_id + ".desktop"), OlderApplicationEntryText},
    };
    std::vector<TakenBackEntry> taken;
    for (const auto& [path, older] : entries) {
        for (const std::filesystem::path& program : ProgramsOfOwnEntry(path, older)) {
            // None of ours names a relative path: one that does is not trusted either.
            TakenBackEntry entry{path,
                                 program,
                                 program.is_absolute() ? DesktopEntryRefusal(program)
                                                       : "not an absolute path: " + program.string(),
                                 {}};
            if (entry.refusal.empty()) continue;
            if (RemoveFile(path, &entry.error) && path == handler)
                RemoveSchemeDefault(scheme, handler.filename().string(), &entry.error);
            taken.push_back(entry);
            break;
        }
    }
    return taken;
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
    const std::string file_name = entry_id + ".desktop";
    const std::filesystem::path path = data / "applications" / file_name;
    std::string stored, why;
    const FileRead read = ReadForRewrite(path, stored, why);
    if (read == FileRead::kFailed) return fail(why);
    if (SystemEntryStarts(file_name, executable)) {
        // The install's menu entry stands for this copy: one of ours here would be a second one.
        // A link is the user's making, wherever it leads.
        KeyFile ours;
        struct stat st {};
        if (read != FileRead::kRead || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !ours.Load(stored) || ours.Boolean(kDesktopGroup, kOwnEntryKey) != true)
            return 0;
        return RemoveFile(path, &why) ? 1 : fail(why);
    }
    // The entry is ours by its name: whatever differs from what this copy writes is replaced.
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + DesktopEntryString(app_name) +
        "\nTryExec=" + DesktopEntryString(executable.string()) + "\nExec=" + DesktopExecLine(executable, "") +
        "\nPath=" + DesktopEntryString(executable.parent_path().string()) +
        "\nIcon=" + DesktopEntryString((executable.parent_path() / "images" / "icon.png").string()) +
        "\nStartupWMClass=OrluneHID\nX-Vantorell-AppId=" + DesktopEntryString(app_id) + "\n" + OwnKeyLine();
    if (read == FileRead::kRead && stored == entry) return 0;
    if (!WriteText(path, entry, &why)) return fail(why);
    return read == FileRead::kRead ? 1 : 2;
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
