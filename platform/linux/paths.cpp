#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/instance.h"
#include "platform/path_trust.h"
#include "platform/session.h"

namespace platform {
namespace {

constexpr const char* kHomeName = "OrluneHID";

FileHomes program_homes;

// Makes each missing folder of path (0700, as the XDG folders are made), step by step as
// every write goes; the reason when path is then no folder this process may write.
std::string MakeHome(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute()) return "neither the XDG variable nor HOME names a folder";
    std::string refused;
    if (!MakeFolders(path, 0700, &refused)) return errno == EPERM ? refused : std::strerror(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (!CanWriteFolder(path)) return "not writable by this user";
    return {};
}

}  // namespace

std::filesystem::path ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool CanWriteFolder(const std::filesystem::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

FileHomes DecideFileHomes(const std::filesystem::path& folder, std::vector<HomeProblem>* problems) {
    if (folder.empty()) return {};
    // Root's files never go into a program folder (an installed copy's, or a user's copy that
    // root runs), nor a user's into a folder that another user lets them write.
    // Decided by the walk of every write: a copy that its writes could not reach keeps its files
    // in the user's homes rather than lose them.
    struct stat st {};
    if (::geteuid() != 0 && MakeFolders(folder, 0) && ::stat(folder.c_str(), &st) == 0 &&
        st.st_uid == ::geteuid() && CanWriteFolder(folder))
        return {};
    return UserFileHomes(problems);
}

namespace {

// Whether folder is root's all the way: nobody but root could change it or a folder above it,
// and a missing rest is made by root beneath a folder of root's that nobody else may write.
bool RootsAllTheWay(const std::filesystem::path& folder, FolderHolds holds) {
    return folder.is_absolute() && OthersCouldChangeNow(folder, 0, holds).empty();
}

std::filesystem::path RootsHome() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(0, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/root";
}

}  // namespace

std::vector<std::string> UseRootsOwnHomes(std::map<std::string, std::string>& environment) {
    std::vector<std::string> changed;
    if (::geteuid() != 0) return changed;
    const auto current = [&](const char* name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    const auto set = [&](const char* name, const std::string& value) {
        const std::string old = current(name);
        if (value.empty()) {
            environment.erase(name);
        } else {
            environment[name] = value;
        }
        changed.push_back(std::string(name) + " was " + old + ", not root's; now " +
                          (value.empty() ? "unset" : value));
    };
    // An unset variable falls back to what HOME says; a relative one names no folder of root's
    // (the XDG rules ignore it, but a library may not).
    const auto foreign = [&](const char* name, FolderHolds holds = FolderHolds::kOwnFiles) {
        const std::string value = current(name);
        return !value.empty() && (value[0] != '/' || !RootsAllTheWay(value, holds));
    };
    if (current("HOME").empty() || foreign("HOME")) set("HOME", RootsHome().string());
    const std::filesystem::path home = current("HOME");
    const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", ".config"},
                                                       {"XDG_DATA_HOME", ".local/share"},
                                                       {"XDG_STATE_HOME", ".local/state"},
                                                       {"XDG_CACHE_HOME", ".cache"}};
    for (const auto& [name, fallback] : xdg)
        if (foreign(name)) set(name, (home / fallback).string());
    if (foreign("XDG_RUNTIME_DIR")) set("XDG_RUNTIME_DIR", FallbackRuntimeDirectory().string());
    if (foreign("TMPDIR", FolderHolds::kTemporaryFiles)) set("TMPDIR", "");
    return changed;
}

FileHomes UserFileHomes(std::vector<HomeProblem>* problems) {
    FileHomes homes;
    const struct {
        std::filesystem::path FileHomes::*home;
        std::filesystem::path base;
        const char* holds;
    } kinds[] = {
        {&FileHomes::config, ConfigHome(), "settings"},
        {&FileHomes::state, StateHome(), "logs"},
        {&FileHomes::cache, CacheHome(), "caches"},
        {&FileHomes::data, DataHome(), "models and backups"},
    };
    for (const auto& kind : kinds) {
        // Without a base the name is still absolute: no write lands in the program's folder.
        const std::filesystem::path home = (kind.base.empty() ? std::filesystem::path("/") : kind.base) / kHomeName;
        homes.*kind.home = home;
        if (std::string reason = MakeHome(kind.base.empty() ? std::filesystem::path() : home);
            !reason.empty() && problems)
            problems->push_back({kind.holds, home, std::move(reason)});
    }
    return homes;
}

const FileHomes& ProgramFileHomes() { return program_homes; }
void SetProgramFileHomes(FileHomes homes) { program_homes = std::move(homes); }

}  // namespace platform
