#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/session.h"

namespace platform {
namespace {

constexpr const char* kHomeName = "OrluneHID";

FileHomes program_homes;

// Makes each missing folder of path (0700, as the XDG folders are made); the reason when path
// is then no folder this process may write.
std::string MakeHome(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute()) return "neither the XDG variable nor HOME names a folder";
    std::filesystem::path at;
    for (const auto& part : path) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    }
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
    if (folder.empty() || CanWriteFolder(folder)) return {};
    return UserFileHomes(problems);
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
