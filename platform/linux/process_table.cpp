#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/linux/child_environment.h"
#include "platform/linux/spawn.h"
#include "platform/process.h"

namespace platform {
namespace {

// The start of a /proc file, at most one read of 4 KiB (every field we take lies there); empty
// when it cannot be read. A process that ends while we read makes the read fail (ESRCH),
// which a stream would report by throwing. Reading a whole argument list costs a walk of the
// other process's memory per page: a compiler's runs to many pages, and only argv[0] is used.
std::string ReadFileStart(const std::string& path) {
    std::string text;
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return text;
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string BaseName(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The state letter of /proc/<pid>/stat, which follows the parenthesised command name.
char StateOf(const std::string& stat) {
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The kernel's short name, between the first '(' and the last ')' of /proc/<pid>/stat (the
// name itself may hold either); what /proc/<pid>/comm shows, without its own read.
std::string ShortNameOf(const std::string& stat) {
    const auto open = stat.find('('), close = stat.rfind(')');
    return open == std::string::npos || close == std::string::npos || close < open ? std::string()
                                                                                    : stat.substr(open + 1, close - open - 1);
}

bool FillProcess(int pid, ProcessInfo& info) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = ReadFileStart(dir + "/stat");
    if (stat.empty() || StateOf(stat) == 'Z' || StateOf(stat) == 'X') return false;
    const std::string comm = ShortNameOf(stat);
    std::string exe;
    char link[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0) {
        link[n] = '\0';
        exe = BaseName(link);
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
    }
    const std::string cmdline = ReadFileStart(dir + "/cmdline");
    const std::string argv0 = BaseName(cmdline.substr(0, cmdline.find('\0')));

    info.pid = pid;
    info.names.clear();
    for (const std::string* n : std::initializer_list<const std::string*>{&comm, &exe, &argv0})
        if (!n->empty() && std::find(info.names.begin(), info.names.end(), *n) == info.names.end())
            info.names.push_back(*n);
    info.name = comm;
    for (const std::string* full : std::initializer_list<const std::string*>{&argv0, &exe})
        if (!comm.empty() && full->size() > comm.size() && full->compare(0, comm.size(), comm) == 0) {
            info.name = *full;
            break;
        }
    if (info.name.empty()) info.name = exe;
    return !info.names.empty();
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool ListProcesses(std::vector<ProcessInfo>& out) {
    out.clear();
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    std::vector<int> pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        ProcessInfo info;
        // A process that ended during the walk simply is not listed.
        if (FillProcess(pid, info)) out.push_back(std::move(info));
    }
    return true;
}

bool ProcessHandle::Open(int pid) {
    fd_.reset(PidfdOpen(pid));  // pidfds are close-on-exec
    return fd_.valid();
}

void ProcessHandle::Close() { fd_.reset(); }

bool ProcessHandle::WaitForExit(std::chrono::milliseconds limit) {
    if (!fd_.valid()) return true;
    pollfd p{fd_.get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool ProcessHandle::Terminate() {
    return fd_.valid() && ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0;
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        Terminate();
        WaitForExit(std::chrono::milliseconds(2000));
    }
    Release();
}

bool ChildProcess::Start(const std::string& given, const std::string& working_directory, int* error) {
    Release();
    std::string program;
    if (!MayStart(ProgramToCheck(given, working_directory), &program)) {
        if (error) *error = errno;
        return false;
    }
    // Not resolved (no rule applies): posix_spawn finds it as given.
    if (!std::filesystem::path(program).is_absolute()) program = given;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // SIGPIPE is ignored in this process; the child gets the default back and no blocked signals.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env_storage;
    std::vector<char*> env = ChildEnvironment(env_storage);
    std::string arg0 = given;
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error) *error = rc;
        return false;
    }
    pid_ = pid;
    return true;
}

bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid_, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0) return true;
    pid_ = 0;  // reaped (or not ours any more)
    return false;
}

bool ChildProcess::Terminate() { return pid_ > 0 && ::kill(pid_, SIGKILL) == 0; }

bool ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    if (!Running()) return true;
    // Our unreaped child keeps its id, so its pidfd is this very process; it becomes readable
    // when the process ends.
    ProcessHandle handle;
    if (handle.Open(pid_)) handle.WaitForExit(limit);
    return !Running();
}

void ChildProcess::Release() {
    Running();
    pid_ = 0;
}

}  // namespace platform

namespace platform {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace platform
