#pragma once
// Runs a test's body in a forked child, for what must not reach the test process: another
// user id, a seccomp filter, a mount namespace of its own.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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
// child could not become that user or did not end on its own.
inline std::optional<std::string> AnswerAsUser(unsigned id, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const int code = InChild([&] {
        ::close(fds[0]);
        if (!BecomeUser(id)) return 1;
        const std::string answer = body();
        return ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 2;
    });
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    if (code != 0) return std::nullopt;
    return answer;
}

}  // namespace testsupport
