#pragma once
// A child process for tests: argv, an environment of its own, a working directory, output
// to files; waited for with a time bound and never left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

using Environment = std::map<std::string, std::string>;

inline Environment CurrentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap(0);
        }
    }

    // extra_fd: a descriptor of ours that the child gets as fd 3 (or -1).
    bool Start(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& cwd,
               const std::filesystem::path& output, int extra_fd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, extra_fd >= 0 ? 4 : 3);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<std::string> args_storage(argv), env_storage;
        for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (auto& a : args_storage) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        output_ = output;
        return rc == 0;
    }

    int pid() const { return pid_; }
    bool Running() { return pid_ > 0 && !Reap(WNOHANG); }
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // The exit code once it ended within timeout (-1: ended by a signal); nullopt if still running.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            if (Reap(WNOHANG)) break;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }

    const std::filesystem::path& output() const { return output_; }

private:
    bool Reap(int flags) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, flags);
        if (done != pid_) return false;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    int code_ = -1;
    std::filesystem::path output_;
};

// Reads one line that a child writes to the pipe (a display number, a bus address).
inline std::string ReadLineFrom(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return line;
}

// Another user that a test runs its programs as: the test's session bus admits it besides its
// owner, and also listens, as that user's socket, at bus in the user's runtime folder, where a
// copy in the C library's secure mode looks for its bus (it ignores the address it was given).
struct BusGuest {
    uid_t uid = 0;
    std::filesystem::path runtime_folder;
};

// A virtual X display and a private session bus, for one test. Both end with the test
// process even when it dies (setpriv's parent-death signal).
class DesktopSession {
public:
    explicit DesktopSession(const std::filesystem::path& dir, bool with_display = true,
                            const std::string& screen = "1280x1024x24", const std::optional<BusGuest>& guest = {}) {
        int fds[2];
        if (with_display && ::pipe2(fds, O_CLOEXEC) == 0) {
            xvfb_.Start({"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                        CurrentEnvironment(), dir, dir / "xvfb.log", fds[1]);
            ::close(fds[1]);
            const std::string number = ReadLineFrom(fds[0], std::chrono::seconds(20));
            ::close(fds[0]);
            if (!number.empty()) display_ = ":" + number;
        }
        if (WriteBusConfig(dir, guest) && ::pipe2(fds, O_CLOEXEC) == 0) {
            bus_.Start({"setpriv", "--pdeathsig", "TERM", "dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                        "--nofork", "--nopidfile", "--print-address=3"},
                       CurrentEnvironment(), dir, dir / "dbus.log", fds[1]);
            ::close(fds[1]);
            // One address per socket, in no set order: the one given out is the test folder's.
            std::istringstream addresses(ReadLineFrom(fds[0], std::chrono::seconds(20)));
            ::close(fds[0]);
            const std::string guests = guest ? "unix:path=" + (guest->runtime_folder / "bus").string() + "," : "";
            for (std::string address; bus_address_.empty() && std::getline(addresses, address, ';');)
                if (guests.empty() || address.rfind(guests, 0) != 0) bus_address_ = address;
            if (guest && ::lchown((guest->runtime_folder / "bus").c_str(), guest->uid, guest->uid) != 0)
                bus_address_.clear();
        }
    }
    ~DesktopSession() {
        bus_.Signal(SIGTERM);
        xvfb_.Signal(SIGTERM);
        bus_.Wait(std::chrono::seconds(5));
        xvfb_.Wait(std::chrono::seconds(5));
    }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    bool has_display() const { return !display_.empty(); }
    bool has_bus() const { return !bus_address_.empty(); }

private:
    // The system's session configuration listens in /tmp (a socket a kill leaves there) and admits
    // its owner alone; this one listens in the test's folder (and the guest's) and admits the
    // guest too, with the session's policy otherwise.
    static bool WriteBusConfig(const std::filesystem::path& dir, const std::optional<BusGuest>& guest) {
        std::string config =
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=" + dir.string() + "</listen>\n";
        if (guest) config += "  <listen>unix:path=" + (guest->runtime_folder / "bus").string() + "</listen>\n";
        config +=
            "  <auth>EXTERNAL</auth>\n"
            "  <standard_session_servicedirs/>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n";
        if (guest) config += "    <allow user=\"" + std::to_string(guest->uid) + "\"/>\n";
        config += "  </policy>\n</busconfig>\n";
        std::ofstream out(dir / "bus.conf", std::ios::trunc);
        out << config;
        return static_cast<bool>(out.flush());
    }

    ChildProcess xvfb_, bus_;
    std::string display_, bus_address_;
};

}  // namespace testsupport
