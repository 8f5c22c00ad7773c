#pragma once
// Runs a test's body in a forked child, for what must not reach the test process: another
// user id, a seccomp filter, a mount namespace of its own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The body's result as the child's exit code; -1 when the child did not exit on its own.
inline int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Root's home as the password database names it: where a root run keeps its files.
inline std::string RootsHome() {
    const struct passwd* entry = ::getpwuid(0);
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// In a child only: an empty tmpfs over each folder, seen by this process alone (needs root).
inline bool PrivateTmpfsOver(std::initializer_list<const char*> folders) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* folder : folders) {
        const bool shared = std::string_view(folder) == "/tmp";
        if (::mount("tmpfs", folder, "tmpfs", 0, shared ? "mode=1777" : "mode=0700") != 0) return false;
    }
    return true;
}

// In a child only: this process becomes user and group id (its groups dropped).
inline bool BecomeUser(unsigned id) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
}

// What body answers in a child that has become user id (its groups dropped); nullopt when the
// child could not become that user or did not end on its own. The answer is read as it comes and
// the child waited for after: one larger than the pipe holds would otherwise never end.
inline std::optional<std::string> AnswerAsUser(unsigned id, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (!BecomeUser(id)) ::_exit(1);
        const std::string answer = body();
        size_t at = 0;
        for (ssize_t n;
             at < answer.size() && (n = ::write(fds[1], answer.data() + at, answer.size() - at)) > 0;)
            at += static_cast<size_t>(n);
        ::_exit(at == answer.size() ? 0 : 2);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; child > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            answer.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

}  // namespace testsupport
