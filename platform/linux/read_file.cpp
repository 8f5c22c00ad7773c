/*
 * Reads a whole file into a byte vector, up to max_bytes, and returns why it stopped. On any
 * failure after opening, the vector is left empty, so a caller never sees a partial file.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ReadFileResult ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data,
                             std::size_t max_bytes) {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadFileResult::kCannotOpen;
    struct stat st {};
    // Reserves the full size only for a regular file that fits under the cap. Otherwise the vector
    // grows as chunks arrive.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes)
        data.reserve(static_cast<std::size_t>(st.st_size));
    ReadFileResult result = ReadFileResult::kOk;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Going past the cap is reported as a read failure. For example, with max_bytes 100 and a
        // 150-byte file, 0 + 150 > 100 fails on the first chunk.
        if (n < 0 || data.size() + static_cast<std::size_t>(n) > max_bytes) {
            result = ReadFileResult::kReadFailed;  // a folder ends here with EISDIR
            break;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (result != ReadFileResult::kOk) data.clear();
    return result;
}

}  // namespace platform
