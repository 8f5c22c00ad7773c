// The tests' own harness where a fault of it would hide one of the program's or reach beyond the
// test: a child's answer of any size, none from a child that failed, and a child in a mount
// namespace of its own, asked only once what it shows is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/instance.h"
#include "tests/support/child_process.h"
#include "tests/support/in_child.h"
#include "tests/support/namespaced_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// An answer many times what a pipe holds comes back whole, and within a bound: a child that
// hangs is ended by its alarm.
TEST(Harness, AnAnswerLargerThanAPipeComesBackWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "answering as another user needs root";
    std::string large(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    const int code = testsupport::InChild([&] {
        ::alarm(60);
        return testsupport::AnswerAsUser(kNobody, [&] { return large; }) == large ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// A child that fails gives no answer, not an empty one: a row that expects nothing to be said
// would pass having asked nothing. An empty answer is one all the same.
TEST(Harness, AChildThatFailsGivesNoAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "answering as another user needs root";
    const std::pair<const char*, std::function<std::string()>> cases[] = {
        {"ends with an error", []() -> std::string { ::_exit(1); }},
        {"is ended by a signal",
         []() -> std::string {
             ::raise(SIGKILL);
             return "";
         }},
    };
    for (const auto& [name, body] : cases)
        EXPECT_EQ(testsupport::AnswerAsUser(kNobody, body), std::nullopt) << name;
    EXPECT_EQ(testsupport::AnswerAsUser(kNobody, [] { return std::string(); }), std::string());
}

// Until a child started in a namespace of its own runs its program, its view of a folder is the
// machine's, where a copy of the program running there may listen: the wait for the child ends
// only once it runs the program, and a test that then asks the child, as the program's tests
// do, reaches no such listener. Here the child's start script waits at a gate before it mounts
// its own empty folder over the listener's.
TEST(Harness, AChildInItsNamespaceIsAskedOnlyOnceItRunsItsProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "run", gate = dir.path() / "gate";
    fs::create_directory(folder);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path socket = folder / "com_vantorell_hmd_utility.sock";

    platform::InstanceLock lock(folder / "com_vantorell_hmd_utility.lock");
    ASSERT_TRUE(lock.TryAcquire());
    platform::InstanceServer listener;
    std::atomic<int> heard{0};
    std::string error;
    ASSERT_TRUE(listener.Start(
        socket, [&](const std::string&) { ++heard; }, &lock, &error))
        << error;
    ASSERT_TRUE(platform::SendInstanceCommand(socket, "ping", 10s));
    ASSERT_EQ(heard, 1);

    const fs::path program = fs::canonical("/bin/sleep");
    testsupport::ChildProcess child;
    ASSERT_TRUE(
        child.Start({"setpriv", "--pdeathsig", "KILL", "unshare", "-m", "--propagation", "private", "sh",
                     "-c", "read go < \"$0\" && mount -t tmpfs tmpfs \"$1\" && exec \"$2\" infinity",
                     gate.string(), folder.string(), program.string()},
                    testsupport::CurrentEnvironment(), dir.path(), dir.path() / "child.out"));
    const fs::path proc = "/proc/" + std::to_string(child.pid());
    const fs::path seen = proc.string() + "/root" + socket.string();
    // What the program's tests do: wait for the child, then send it a command.
    const auto ask = [&](std::chrono::milliseconds limit) {
        return testsupport::WaitUntilInItsNamespace(child, program, limit) &&
               platform::SendInstanceCommand(seen, "ping", 10s);
    };

    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return !child.Running() || !testsupport::SameFile(proc / "ns/mnt", "/proc/self/ns/mnt"); }));
    ASSERT_TRUE(child.Running()) << testsupport::ReadText(dir.path() / "child.out");
    // At the gate, in its namespace but still its start script: the wait goes on.
    EXPECT_FALSE(ask(1s));
    EXPECT_EQ(heard, 1) << "the machine's listener was asked";

    int opened = -1;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return (opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    EXPECT_EQ(::write(opened, "go\n", 3), 3);
    ::close(opened);
    ASSERT_TRUE(testsupport::WaitUntilInItsNamespace(child, program))
        << testsupport::ReadText(dir.path() / "child.out");
    EXPECT_FALSE(ask(10s)) << "nothing listens in the child's own folder";
    EXPECT_EQ(heard, 1) << "the machine's listener was asked";
    listener.Stop();
}

}  // namespace
