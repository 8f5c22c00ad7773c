#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/linux/child_environment.h"
#include "platform/linux/spawn.h"
#include "platform/path_trust.h"

namespace platform {
namespace {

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

// Set once by StartOnlyRootsProgramsAsRoot; the refused paths already told.
std::atomic<bool> only_roots_programs{false};
std::mutex refusal_mutex;
std::function<void(const std::string&)> refusal_tell;
std::set<std::string> refusals_told;

// The executable file itself, as the kernel finds it for exec: this very program, already
// running with our rights, whose start gives nobody anything new.
constexpr const char* kThisProgram = "/proc/self/exe";

}  // namespace

void StartOnlyRootsProgramsAsRoot(std::function<void(const std::string& notice)> tell) {
    std::lock_guard lock(refusal_mutex);
    refusal_tell = std::move(tell);
    only_roots_programs = true;
}

bool MayStart(const std::string& program, std::string* resolved) {
    if (!only_roots_programs || ::geteuid() != 0 || program == kThisProgram) {
        if (resolved) *resolved = program;
        return true;
    }
    std::string found = program;
    if (program.find('/') == std::string::npos && !FindInPath(program, &found)) {
        errno = ENOENT;
        return false;
    }
    // The real path is what is checked and what is started: a link on the way, whoever could
    // change it later, is no longer followed.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(found, ec);
    if (ec) {
        errno = ENOENT;  // nothing there to start, as exec would find
        return false;
    }
    const std::string why = OthersThanRootCouldChange(real);
    if (why.empty()) {
        if (resolved) *resolved = real.string();
        return true;
    }
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(refusal_mutex);
        if (refusals_told.insert(found).second) tell = refusal_tell;
    }
    if (tell) tell("Run as root, not started: " + found + " (" + why + "; another user could change it)");
    errno = EACCES;
    return false;
}

std::string ProgramToCheck(const std::string& given, const std::string& working_directory) {
    const std::string named = (std::filesystem::path(working_directory) / given).string();
    return named.find('/') == std::string::npos ? "./" + named : named;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnIo& io) {
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    // Under the root rule a name is looked up here, and the file checked is the one started.
    std::string program;
    const bool looked_up = io.search_path && argv[0].find('/') == std::string::npos;
    if (!MayStart(looked_up ? argv[0] : ProgramToCheck(argv[0], io.working_directory), &program)) return -1;
    // Not resolved (no rule applies): posix_spawn finds it as given.
    if (!looked_up && !std::filesystem::path(program).is_absolute()) program = argv[0];
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (io.in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, io.in_fd, STDIN_FILENO);
    } else if (io.null_stdin) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (io.out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, io.out_fd, STDOUT_FILENO);
        if (!io.err_to_null && !io.err_inherited) posix_spawn_file_actions_adddup2(&actions, io.out_fd, STDERR_FILENO);
    }
    if (io.err_to_null) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!io.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, io.working_directory.c_str());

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
    std::vector<char*> env = ChildEnvironment(env_storage, io.library_path);

    pid_t pid = -1;
    int rc = io.search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), env.data())
                            : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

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
    OwnedFd read_end(fds[0]);
    OwnedFd write_end(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

    SpawnIo io;
    io.out_fd = write_end.get();
    io.library_path = options.library_path;
    io.null_stdin = options.null_stdin;
    pid_t pid = Spawn(argv, io);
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
    // setsid starts it in turn: the rule's check is this one.
    if (!FindInPath(argv[0], &program) || !MayStart(program, &program)) return false;
    std::string setsid;
    if (!FindInPath("setsid", &setsid)) return false;
    // setsid --fork returns at once and leaves the program to init, so nothing here has to reap it.
    std::vector<std::string> args{setsid, "--fork", program};
    args.insert(args.end(), argv.begin() + 1, argv.end());
    pid_t pid = Spawn(args, SpawnIo{});
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Writes what the pipe takes now. False when the reader has gone. SIGPIPE is held back on
// this thread for the write, so that a host that has not ignored it is not killed by it.
bool WriteSome(int fd, std::string& pending) {
    sigset_t pipe_signal, old_mask, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigpending(&before);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    bool ok = true;
    while (!pending.empty()) {
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (!ok && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
                const timespec now{0, 0};
                sigtimedwait(&pipe_signal, nullptr, &now);
            }
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

struct Drained {
    bool data = false;
    bool eof = false;
};

// Reads what the pipe holds now, keeping the start of it in kept (when given) and throwing
// the rest away.
Drained Discard(int fd, std::string* kept) {
    Drained d;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            d.data = true;
            if (kept && kept->size() < kDialogueOutputKept)
                kept->append(buffer, std::min(static_cast<std::size_t>(n), kDialogueOutputKept - kept->size()));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            d.eof = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return d;
        }
    }
}

// Has the child ended? It stays unreaped, so its number stays its own.
bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ends the tool's process group (what it left behind too), then reaps the tool. The group
// is ended before the reap, while its number cannot belong to anyone else.
void EndGroupAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool HasLineBreak(const std::string& line) { return line.find_first_of("\r\n") != std::string::npos; }

}  // namespace

DialogueResult RunConsoleDialogue(const ConsoleDialogue& dialogue) {
    if (dialogue.argv.empty() || HasLineBreak(dialogue.closing_line) ||
        std::any_of(dialogue.lines.begin(), dialogue.lines.end(), HasLineBreak))
        return DialogueResult::NotStarted;
    int in_fds[2], out_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) return DialogueResult::NotStarted;
    OwnedFd in_read(in_fds[0]), in_write(in_fds[1]);
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return DialogueResult::NotStarted;
    OwnedFd out_read(out_fds[0]), out_write(out_fds[1]);
    for (int fd : {in_write.get(), out_read.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    SpawnIo io;
    io.in_fd = in_read.get();
    io.out_fd = out_write.get();
    io.err_to_null = true;
    io.search_path = false;
    io.library_path = dialogue.library_path;
    io.working_directory = dialogue.working_directory;
    const pid_t pid = Spawn(dialogue.argv, io);
    in_read.reset();
    out_write.reset();
    if (pid < 0) return DialogueResult::NotStarted;
    // Readable once the tool has ended; without it (old kernels) the wait is sliced.
    const OwnedFd exit_event(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::string pending;
    for (const std::string& line : dialogue.lines) pending += line + kConsoleLineEnd;
    bool answered = false, closing_queued = false, output_open = true;
    const auto deadline = std::chrono::steady_clock::now() + dialogue.timeout;
    const int stop_fd = dialogue.stop ? dialogue.stop->fd() : -1;
    DialogueResult result = DialogueResult::TimedOut;
    for (;;) {
        // Writes come first: a tool that has ended shows here as a broken pipe.
        if (answered && !closing_queued && pending.empty()) {
            pending = dialogue.closing_line + kConsoleLineEnd;
            closing_queued = true;
        }
        if (!pending.empty() && !WriteSome(in_write.get(), pending)) {
            result = DialogueResult::Failed;
            break;
        }
        if (dialogue.stop && dialogue.stop->Raised()) {
            result = DialogueResult::Stopped;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;

        pollfd fds[4];
        nfds_t count = 0;
        const auto add = [&](int fd, short events) {
            if (fd < 0) return static_cast<pollfd*>(nullptr);
            fds[count] = {fd, events, 0};
            return &fds[count++];
        };
        pollfd* output = add(output_open ? out_read.get() : -1, POLLIN);
        add(pending.empty() ? -1 : in_write.get(), POLLOUT);
        pollfd* ended = add(exit_event.get(), POLLIN);
        add(stop_fd, POLLIN);
        // Sliced where an event is missing: the tool's end or the stop is then only seen by asking.
        const bool sliced = exit_event.get() < 0 || (dialogue.stop && stop_fd < 0);
        const int wait_ms = static_cast<int>(sliced ? std::min<long>(left.count(), 50) : left.count());
        if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
            result = DialogueResult::Failed;
            break;
        }
        if (output && output->revents) {
            const Drained d = Discard(out_read.get(), dialogue.output);
            if (d.data) answered = true;
            if (d.eof) {
                output_open = false;
                if (!answered) {
                    result = DialogueResult::Failed;
                    break;
                }
            }
        }
        if ((ended && ended->revents) || (exit_event.get() < 0 && Ended(pid))) {
            // Ended after taking the closing line: the dialogue ran to its end.
            result = closing_queued && pending.empty() ? DialogueResult::Completed : DialogueResult::Failed;
            break;
        }
    }
    EndGroupAndReap(pid);
    return result;
}

WaitCancel::WaitCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WaitCancel::Set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WaitCancel::Reset() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

int StartedProgram::Start(const std::vector<std::string>& argv) {
    if (pid_ > 0) return EBUSY;
    const pid_t pid = Spawn(argv, SpawnIo{});
    if (pid < 0) return errno;
    pid_ = pid;
    // Our unreaped child keeps its id, so the pidfd names this very program even when it has
    // already ended.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return 0;
}

bool StartedProgram::WaitForExit(const WaitCancel& cancel) {
    if (pid_ <= 0) return true;
    pollfd watched[2] = {{pidfd_.get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    // Without a pidfd (an old kernel) only the blocking reap is left.
    if (pidfd_.valid()) {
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

namespace {
std::vector<ProcessOnlyVariable>& process_only_variables() {
    static std::vector<ProcessOnlyVariable> variables;
    return variables;
}
}  // namespace

const std::vector<ProcessOnlyVariable>& ProcessOnlyVariables() { return process_only_variables(); }

bool SetProcessOnlyEnvironmentVariable(const std::string& name, const std::string& value) {
    auto& variables = process_only_variables();
    const bool known = std::any_of(variables.begin(), variables.end(),
                                   [&](const ProcessOnlyVariable& v) { return v.name == name; });
    if (!known) {
        const char* users = std::getenv(name.c_str());
        variables.push_back({name, users ? std::optional<std::string>(users) : std::nullopt});
    }
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace platform
