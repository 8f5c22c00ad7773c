// Work done by a worker process: what it sends arrives whole, every way it can fail says so,
// the stop ends it at once, and no worker outlives the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/stop_event.h"
#include "platform/worker_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using platform::WorkerOutput;
using platform::WorkerResult;

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

// The roles of this test executable, served before its main as the program serves its own.
bool Echo(std::string_view input, WorkerOutput& out) { return out.Write(input.data(), input.size()); }
bool Silent(std::string_view, WorkerOutput&) { return true; }
bool SaysItFailed(std::string_view, WorkerOutput& out) { return !out.Write("part", 4); }
bool Dies(std::string_view, WorkerOutput& out) {
    out.Write("part", 4);
    out.Flush();
    ::raise(SIGKILL);
    return true;
}
// Says it runs (in the file that ORLUNE_TEST_MARKER names, and on its output), then waits for ever.
bool Forever(std::string_view, WorkerOutput& out) {
    if (const char* file = std::getenv("ORLUNE_TEST_MARKER")) testsupport::WriteText(file, "started");
    out.Write("started", 7);
    out.Flush();
    for (;;) ::pause();
}
// What it was given in its environment.
bool Environment(std::string_view, WorkerOutput& out) {
    const char* marker = std::getenv("ORLUNE_TEST_MARKER");
    const std::string said = marker ? marker : "unset";
    return out.Write(said.data(), said.size());
}

[[gnu::constructor]] void ServeTestWorkers() {
    platform::ServeWorker("echo", Echo);
    platform::ServeWorker("silent", Silent);
    platform::ServeWorker("says-it-failed", SaysItFailed);
    platform::ServeWorker("dies", Dies);
    platform::ServeWorker("forever", Forever);
    platform::ServeWorker("environment", Environment);
}

// No worker is left running nor unreaped (the test process starts no other children here).
void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(WorkerProcess, EndsAsTheWorkDid) {
    const std::string large = Pattern(std::size_t{9} << 20);  // many times a pipe's buffer
    struct Case {
        const char* role;
        std::string input;
        std::size_t max_output;
        WorkerResult want;
        std::string want_output;
    };
    const Case cases[] = {
        {"echo", "hello", 64, WorkerResult::kDone, "hello"},
        {"silent", "ignored", 64, WorkerResult::kDone, ""},
        {"echo", large, large.size(), WorkerResult::kDone, large},
        {"says-it-failed", "", 64, WorkerResult::kFailed, ""},
        {"echo", large, large.size() - 1, WorkerResult::kFailed, ""},  // more than allowed
        {"dies", "", 64, WorkerResult::kFailed, ""},
        {"no such role", "", 64, WorkerResult::kFailed, ""},  // this executable's main would run: not one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        std::string output = "left from before";
        EXPECT_EQ(platform::RunWorker(c.role, c.input, -1, c.max_output, output), c.want);
        EXPECT_TRUE(output == c.want_output) << output.size() << " bytes";
        ExpectNoChildLeft();
    }
}

// The worker gets this process's environment, with a caller's variable of the worker's own
// names overridden, so that no inherited marker makes another role.
TEST(WorkerProcess, GetsTheCallersEnvironmentAndItsOwnRole) {
    testsupport::ScopedEnv env;
    env.Set("ORLUNE_TEST_MARKER", "from the caller");
    env.Set("ORLUNE_WORKER", "echo");
    std::string output;
    EXPECT_EQ(platform::RunWorker("environment", "", -1, 64, output), WorkerResult::kDone);
    EXPECT_EQ(output, "from the caller");
}

// A worker that would never end: the stop raised before the call, or once the worker is at work.
TEST(WorkerProcess, TheStopEndsTheWorkerAtOnce) {
    for (const bool while_working : {false, true}) {
        SCOPED_TRACE(while_working ? "while working" : "before");
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.Set("ORLUNE_TEST_MARKER", dir.file("started"));
        platform::StopEvent stop;
        std::thread stopper;
        if (while_working) {
            stopper = std::thread([&] {
                EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(dir.file("started")); }));
                stop.Raise();
            });
        } else {
            stop.Raise();
        }
        std::string output;
        EXPECT_EQ(platform::RunWorker("forever", "", stop.fd(), 64, output), WorkerResult::kStopped);
        EXPECT_EQ(output, "");
        if (stopper.joinable()) stopper.join();
        ExpectNoChildLeft();
    }
}

}  // namespace
