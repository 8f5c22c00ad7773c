// A program that this process starts gets its standard streams and nothing else of ours: no
// pipe, file or socket that the process holds, not even one opened without close-on-exec, and
// none of the running instance's lock and socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "tests/support/in_child.h"
#include "tests/support/start_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

// A shell script that writes into <its path>.report, on one line, the numbers of the descriptors
// that its shell holds: not the one it lists them through (closed once listed), nor the one it
// reads itself by.
void WriteLister(const fs::path& script) {
    testsupport::WriteText(script, R"(#!/bin/sh
open=
for f in /proc/$$/fd/*; do
  [ -e "$f" ] || continue
  [ "$f" -ef "$0" ] && continue
  open="$open ${f##*/}"
done
echo "$open" > "$0.report"
)");
    fs::permissions(script, fs::perms::owner_all);
}

// The descriptors beyond the standard streams that the report names, once it is written whole;
// nothing when it did not come within the bound.
std::optional<std::set<int>> Reported(const fs::path& report) {
    std::string text;
    if (!testsupport::WaitFor([&] {
            text = testsupport::ReadText(report);
            return !text.empty() && text.back() == '\n';
        }))
        return std::nullopt;
    std::set<int> held;
    std::istringstream numbers(text);
    for (int fd; numbers >> fd;)
        if (fd > 2) held.insert(fd);
    return held;
}

// This process's descriptors beyond the standard streams that an exec keeps.
std::set<int> Inheritable() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) found.insert(fd);
    }
    return found;
}

// A descriptor of the test's, closed when the test ends.
class Held {
  public:
    explicit Held(int fd) : fd_(fd) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

TEST(ChildDescriptors, EveryStartGivesTheChildItsStandardStreamsAlone) {
    testsupport::TempDir dir;
    const fs::path script = dir.path() / "list-descriptors", report = dir.path() / "list-descriptors.report";
    WriteLister(script);

    // Held without close-on-exec: only closing every other descriptor at the start keeps these
    // from the child.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    const Held pipe_read(ends[0]), pipe_write(ends[1]);
    const Held file(::open((dir.path() / "file").c_str(), O_RDWR | O_CREAT, 0600));
    const Held socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    for (const Held* held : {&pipe_read, &pipe_write, &file, &socket}) ASSERT_GT(held->get(), 2);
    const std::set<int> left_open = Inheritable();

    // The running instance's, which are close-on-exec.
    platform::InstanceLock lock(dir.path() / "instance.lock");
    ASSERT_TRUE(lock.TryAcquire());
    platform::InstanceServer server;
    std::string error;
    const auto ignored = [](const std::string&) {};
    ASSERT_TRUE(server.Start(dir.path() / "instance.sock", ignored, &lock, &error)) << error;

    struct Case {
        std::string how;
        std::function<bool(const std::string&)> start;
        std::set<int> held;  // beyond the standard streams
    };
    std::vector<Case> cases;
    for (const auto& [how, start] : testsupport::Starters()) cases.push_back({how, start, {}});
    // An exec that closes nothing, as a library's own start of a program may: what this process
    // left open reaches the child (the listing sees it), and nothing of the instance's does.
    cases.push_back({"exec alone",
                     [](const std::string& program) {
                         return testsupport::InChild([&] {
                                    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                                    return 127;
                                }) == 0;
                     },
                     left_open});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(report);
        ASSERT_TRUE(c.start(script.string()));
        // A detached child runs on its own: its report is waited for.
        const std::optional<std::set<int>> held = Reported(report);
        ASSERT_TRUE(held.has_value()) << "the child wrote no report";
        EXPECT_EQ(*held, c.held);
    }
    server.Stop();
}

}  // namespace
