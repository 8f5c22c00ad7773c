// Work done by a worker process: what it sends arrives whole, every way it can fail says so,
// the stop ends it at once, and no worker outlives the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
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
// Stops itself, as a debugger or a job control would stop it, before it says anything.
bool StopsItself(std::string_view, WorkerOutput&) {
    ::raise(SIGSTOP);
    return true;
}
// Its whole environment, as NUL-ended entries.
bool Environment(std::string_view, WorkerOutput& out) {
    for (char** e = environ; *e; ++e)
        if (!out.Write(*e, std::strlen(*e) + 1)) return false;
    return true;
}
// Sets variables for its own libraries alone, then sends the environment that a program it
// starts (a worker of its own) gets.
bool SetsItsOwn(std::string_view, WorkerOutput& out) {
    platform::SetProcessOnlyEnvironmentVariable("ORLUNE_TEST_USERS", "the program's");
    platform::SetProcessOnlyEnvironmentVariable("ORLUNE_TEST_NEW", "the program's");
    platform::SetProcessOnlyEnvironmentVariable("ORLUNE_TEST_USERS", "the program's again");
    std::string child;
    if (platform::RunWorker("environment", "", -1, 1 << 20, std::chrono::minutes(1), child) != WorkerResult::kDone)
        return false;
    return out.Write(child.data(), child.size());
}

[[gnu::constructor]] void ServeTestWorkers() {
    platform::ServeWorker("echo", Echo);
    platform::ServeWorker("silent", Silent);
    platform::ServeWorker("says-it-failed", SaysItFailed);
    platform::ServeWorker("dies", Dies);
    platform::ServeWorker("forever", Forever);
    platform::ServeWorker("stops-itself", StopsItself);
    platform::ServeWorker("environment", Environment);
    platform::ServeWorker("sets-its-own", SetsItsOwn);
}

constexpr std::chrono::milliseconds kNoLimit = std::chrono::minutes(10);

// This process's environment as a program it starts should get it: LD_PRELOAD (a sanitizer's
// runtime) is not passed on.
std::multiset<std::string> Passed(std::string_view entries) {
    std::multiset<std::string> passed;
    for (std::size_t at = 0; at < entries.size();) {
        const std::size_t end = entries.find('\0', at);
        if (end == std::string_view::npos) break;
        const std::string entry(entries.substr(at, end - at));
        if (entry.rfind("LD_PRELOAD=", 0) != 0) passed.insert(entry);
        at = end + 1;
    }
    return passed;
}

std::string OwnEnvironment() {
    std::string entries;
    for (char** e = environ; *e; ++e) entries.append(*e, std::strlen(*e) + 1);
    return entries;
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
    // A role that is not served runs this executable's main, the whole suite, until it is killed
    // for saying too much: it is given no test to run and a temporary folder of the test's, so
    // that it leaves nothing behind.
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.Set("GTEST_FILTER", "-*");
    env.Set("TMPDIR", tmp.path().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        std::string output = "left from before";
        EXPECT_EQ(platform::RunWorker(c.role, c.input, -1, c.max_output, kNoLimit, output), c.want);
        EXPECT_TRUE(output == c.want_output) << output.size() << " bytes";
        ExpectNoChildLeft();
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The worker gets this process's environment as it is, and nothing more: its role and its
// caller come on its command line. What a program sets for its own libraries alone does not
// reach what it starts; the user's own value of such a variable does.
TEST(WorkerProcess, GetsTheCallersEnvironmentAndNothingMore) {
    testsupport::ScopedEnv env;
    env.Set("ORLUNE_TEST_MARKER", "from the caller");
    env.Set("ORLUNE_TEST_USERS", "the user's");
    env.Set("ORLUNE_TEST_NEW", std::nullopt);
    std::string output;
    ASSERT_EQ(platform::RunWorker("environment", "", -1, 1 << 20, kNoLimit, output), WorkerResult::kDone);
    EXPECT_EQ(Passed(output), Passed(OwnEnvironment()));

    ASSERT_EQ(platform::RunWorker("sets-its-own", "", -1, 1 << 20, kNoLimit, output), WorkerResult::kDone);
    EXPECT_EQ(Passed(output), Passed(OwnEnvironment()));
    ExpectNoChildLeft();
}

// Only a process started by the caller it names serves the role; any other ends at once,
// reading nothing and sending nothing. A shell stands between: it names itself ($$, the
// worker's parent), or the test that started it ($PPID, not the worker's parent).
TEST(WorkerProcess, OnlyTheCallersChildServesTheRole) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* caller;
        const char* want;
    } cases[] = {
        {"$$", "from the shell\n|0\n"},
        {"$PPID", "|1\n"},
        {"1", "|1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        const std::string script = std::string("\"$0\" ") + platform::kWorkerMode + " echo " + c.caller +
                                   " <<END\nfrom the shell\nEND\necho \"|$?\"\n";
        const platform::CaptureResult run = platform::RunCaptured({"sh", "-c", script, self}, std::chrono::minutes(1));
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.output, c.want);
    }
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
        EXPECT_EQ(platform::RunWorker("forever", "", stop.fd(), 64, kNoLimit, output), WorkerResult::kStopped);
        EXPECT_EQ(output, "");
        if (stopper.joinable()) stopper.join();
        ExpectNoChildLeft();
    }
}

// A worker that never answers, running or stopped, is ended once the limit has run out.
TEST(WorkerProcess, TheTimeLimitEndsAStalledWorker) {
    constexpr std::chrono::milliseconds kLimit{300};
    for (const char* role : {"forever", "stops-itself"}) {
        SCOPED_TRACE(role);
        platform::StopEvent stop;
        std::string output = "left from before";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::RunWorker(role, "", stop.fd(), 64, kLimit, output), WorkerResult::kTimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
        EXPECT_EQ(output, "");
        ExpectNoChildLeft();
    }
}

}  // namespace
