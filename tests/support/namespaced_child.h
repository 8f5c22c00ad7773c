#pragma once
// A child that a test starts in a mount namespace of its own: a tool makes the namespace, a
// script mounts what the child is to see, and the script's last step is the exec of the program.
// Until then a path through /proc/<pid>/root may lead into the machine's folders (a new namespace
// starts as a copy of the test's), where another copy of the program, not the test's, may have
// its socket.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testsupport {

// Whether a and b name one file (a namespace, an executable) as stat sees them.
inline bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Waits until child has left this process's mount namespace and runs program (the file as this
// process sees it; the namespace may bind it elsewhere): only then is what /proc/<pid>/root shows
// the child's own. False when the child ends first or limit passes.
inline bool WaitUntilInItsNamespace(ChildProcess& child, const std::filesystem::path& program,
                                    std::chrono::milliseconds limit = kWaitLimit) {
    const std::filesystem::path proc = "/proc/" + std::to_string(child.pid());
    return WaitFor(
               [&] {
                   return !child.Running() || (!SameFile(proc / "ns/mnt", "/proc/self/ns/mnt") &&
                                               SameFile(proc / "exe", program));
               },
               limit) &&
           child.Running();
}

// A network of its own that holds loopback alone (needs root): a child that a test starts there
// sends nothing off the machine, and reaches what the test made there (a service listening on
// loopback) and nothing of the machine's loopback.
class LoopbackNetwork {
  public:
    // make runs in the new network, on a thread of its own: the sockets it opens stay there.
    explicit LoopbackNetwork(const std::function<void()>& make = {}) {
        std::exception_ptr failed;
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return;
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            try {
                if (make) make();
            } catch (...) {
                failed = std::current_exception();
            }
        }).join();
        if (failed) std::rethrow_exception(failed);
    }
    LoopbackNetwork(const LoopbackNetwork&) = delete;
    LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;
    ~LoopbackNetwork() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The network as a file that nsenter --net enters, while this object lives.
    std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

    // Whether process pid runs in this network, and it still holds no interface but loopback.
    bool Holds(int pid) const {
        if (!ok() || !SameFile("/proc/" + std::to_string(pid) + "/ns/net", path())) return false;
        std::istringstream devices(ReadText("/proc/" + std::to_string(pid) + "/net/dev"));
        std::set<std::string> names;
        for (std::string line; std::getline(devices, line);) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;  // the two lines of headings
            std::string name;
            std::istringstream(line.substr(0, colon)) >> name;
            names.insert(name);
        }
        return names == std::set<std::string>{"lo"};
    }

  private:
    // The new network's loopback starts down.
    static bool LoopbackUp() {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
        bool up = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
        ::close(probe);
        return up;
    }

    int fd_ = -1;
};

}  // namespace testsupport
