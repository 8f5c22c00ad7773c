#include "platform/program_file.h"

#include <sys/stat.h>

namespace platform {

bool ProgramFileReplaced(const std::filesystem::path& path, const std::filesystem::path& image) {
    // The running image's file keeps its inode while it runs, unlinked or not; its path names a
    // new inode once a new file was renamed over it.
    struct stat running {};
    struct stat now {};
    if (path.empty() || ::stat(image.c_str(), &running) != 0 || ::stat(path.c_str(), &now) != 0) return false;
    return S_ISREG(now.st_mode) && (now.st_dev != running.st_dev || now.st_ino != running.st_ino);
}

}  // namespace platform
