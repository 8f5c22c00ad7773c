#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/linux/child_environment.h"

namespace platform {
namespace {

// Descriptor owner for the pipe ends.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Spawns with the usual hygiene; returns the pid or -1 (errno set).
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, const std::vector<std::string>& library_path = {},
            bool null_stdin = false) {
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    }
    if (null_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // SIGPIPE is ignored in this process; a child must get the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Own process group, so a time-out can end the program's children too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args_storage(argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : args_storage) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> env = ChildEnvironment(env_storage, library_path);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Reads what the pipe holds now, without waiting; keeps at most limit bytes in out.
void DrainAvailable(int fd, std::string& out, std::size_t limit) {
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, 1023);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer[n] = '\0';
        out.append(buffer, std::min(std::strlen(buffer), limit - std::min(limit, out.size())));
    }
}

}  // namespace

bool FindInPath(const std::string& name, std::string* resolved) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        if (!executable(name)) return false;
        if (resolved) *resolved = name;
        return true;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable(candidate)) {
            if (resolved) *resolved = candidate;
            return true;
        }
    }
    return false;
}

CaptureResult RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CaptureOptions options;
    options.timeout = timeout;
    return RunCaptured(argv, options);
}

CaptureResult RunCaptured(const std::vector<std::string>& argv, const CaptureOptions& options) {
    CaptureResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

    pid_t pid = Spawn(argv, write_end.get(), options.library_path, options.null_stdin);
    write_end.reset();
    if (pid < 0) return result;
    result.started = true;
    result.pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        ::poll(&p, 1, 50);
        DrainAvailable(read_end.get(), result.output, options.max_output);
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline || (options.cancel && options.cancel->load())) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timed_out = true;
            break;
        }
    }
    // What the program wrote just before it ended; a grandchild holding the pipe open is not waited for.
    DrainAvailable(read_end.get(), result.output, options.max_output);
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

bool LaunchDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::string program;
    if (!FindInPath(argv[0], &program)) return false;
    std::string setsid;
    if (!FindInPath("setsid", &setsid)) return false;
    // setsid --fork returns at once and leaves the program to init, so nothing here has to reap it.
    std::vector<std::string> args{setsid, "--fork", program};
    args.insert(args.end(), argv.begin() + 1, argv.end());
    pid_t pid = Spawn(args, -1);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

WaitCancel::WaitCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitCancel::~WaitCancel() {
    if (fd_ >= 0) ::close(fd_);
}

void WaitCancel::Set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void WaitCancel::Reset() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

StartedProgram::~StartedProgram() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

int StartedProgram::Start(const std::vector<std::string>& argv) {
    if (pid_ > 0) return EBUSY;
    const pid_t pid = Spawn(argv, -1);
    if (pid < 0) return errno;
    pid_ = pid;
    // Our unreaped child keeps its id, so the pidfd names this very program even when it has
    // already ended.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return 0;
}

bool StartedProgram::WaitForExit(const WaitCancel& cancel) {
    if (pid_ <= 0) return true;
    pollfd watched[2] = {{pidfd_, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    // Without a pidfd (an old kernel) only the blocking reap is left.
    if (pidfd_ >= 0) {
        for (;;) {
            const int ready = ::poll(watched, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || watched[1].revents != 0) return false;
            if (watched[0].revents != 0) break;
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return true;
}

}  // namespace platform
