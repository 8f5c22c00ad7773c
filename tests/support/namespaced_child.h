#pragma once
// A child that a test starts in a mount namespace of its own: a tool makes the namespace, a
// script mounts what the child is to see, and the script's last step is the exec of the program.
// Until then a path through /proc/<pid>/root may lead into the machine's folders (a new namespace
// starts as a copy of the test's), where another copy of the program, not the test's, may have
// its socket.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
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

}  // namespace testsupport
