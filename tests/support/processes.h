#pragma once
// The machine's processes as /proc shows them: those that run a given file, the workers a
// program started, and the id of one that has ended.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// The id of a process that has ended, as a killed writer leaves it in its temporaries' names.
inline std::string DeadProcessId() {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    if (gone < 0) return {};
    ::waitpid(gone, nullptr, 0);
    return std::to_string(gone);
}

// The ids of the processes there are now.
inline std::vector<int> ProcessIds() {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
    }
    return ids;
}

// What /proc/<pid>/stat says of a process after its name (which may hold spaces and parentheses):
// its state ("Z": ended, not reaped) and its parent; nullopt once it is gone.
struct ProcessStat {
    std::string state;
    int parent = 0;
};
inline std::optional<ProcessStat> StatOf(int pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(after_name + 1));
    ProcessStat read;
    fields >> read.state >> read.parent;
    return read;
}

// The processes that run the program file image (as stat found it), those ended left out.
inline std::vector<int> ProcessesRunning(const struct stat& image) {
    std::vector<int> pids;
    for (const int pid : ProcessIds()) {
        struct stat exe {};
        if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0 || exe.st_dev != image.st_dev ||
            exe.st_ino != image.st_ino)
            continue;
        const std::optional<ProcessStat> stat = StatOf(pid);
        if (stat && stat->state == "Z") continue;
        pids.push_back(pid);
    }
    return pids;
}

// The child of pid that runs as its font worker, or 0 while there is none. Until its exec the
// child runs the same executable too, and the program's spawning thread waits for that exec:
// only the worker's own command line tells that the exec is done.
inline int FontWorkerOf(int pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return 0;
    const std::string worker_line = std::string("/proc/self/exe") + '\0' + "--worker" + '\0' + "font-atlas" + '\0' +
                                    std::to_string(pid) + '\0';
    for (const int child : ProcessIds()) {
        const std::filesystem::path proc = "/proc/" + std::to_string(child);
        const std::optional<ProcessStat> stat = StatOf(child);
        if (!stat || stat->parent != pid || std::filesystem::read_symlink(proc / "exe", ec) != exe || ec) continue;
        if (ReadText(proc / "cmdline") == worker_line) return child;
    }
    return 0;
}

}  // namespace testsupport
