// The program's privileged helper mode started by root by hand with a user's environment (su,
// sudo -E), as well as through pkexec: it too starts again on root's short list before any
// library reads a variable, and keeps whom pkexec ran it for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/privileged.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// OpenCV's trace files, which its initialiser opens where OPENCV_TRACE_LOCATION says, named by
// links of a user's to a file of root's and to one still to make; the helper is asked for what it
// refuses at once (a sysfs root that does not exist), so that it writes nothing of its own.
TEST(PrivilegedMode, StartedByRootWithAUsersEnvironmentItKeepsOnlyRootsListAndWhomPkexecRanItFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "the list is a root run's";
    const testsupport::TempDir dir;
    const fs::path home = dir.path() / "home", victims = dir.path() / "victims";
    fs::create_directories(home);
    fs::create_directories(victims);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    for (const auto& [to, at] : {std::pair{"trace", "trace.txt"}, {"made", "trace-000.txt"}}) {
        fs::create_symlink(victims / to, home / at);
        ASSERT_EQ(::lchown((home / at).c_str(), kNobody, kNobody), 0) << at;
    }
    const fs::path sysfs = dir.path() / "no-sysfs";
    const struct {
        const char* pkexec_uid;  // nullptr: not set
        std::string refusal;
    } cases[] = {
        {nullptr, "privileged helper refused: no sysfs root at " + sysfs.string() + "\n"},
        {"65534", "privileged helper refused: only /sys may be named by a user: " + sysfs.string() + "\n"},
    };
    for (const auto& c : cases) {
        const std::string name = c.pkexec_uid ? c.pkexec_uid : "unset";
        testsupport::WriteText(victims / "trace", "root's own\n");
        ASSERT_EQ(::chmod((victims / "trace").c_str(), 0600), 0);
        fs::remove(victims / "made");
        testsupport::Environment env = testsupport::CurrentEnvironment();
        env["HOME"] = home.string();
        env["OPENCV_TRACE"] = "1";
        env["OPENCV_TRACE_LOCATION"] = (home / "trace").string();
        env.erase("PKEXEC_UID");
        if (c.pkexec_uid) env["PKEXEC_UID"] = c.pkexec_uid;
        testsupport::ChildProcess helper;
        const fs::path out = dir.path() / "helper.out";
        ASSERT_TRUE(helper.Start({ORLUNE_EXECUTABLE, platform::kPrivilegedMode, platform::kPrivilegedCamera,
                                  sysfs.string(), "1-1"},
                                 env, dir.path(), out));
        const std::optional<int> code = helper.Wait(60s);
        ASSERT_TRUE(code.has_value()) << name;
        EXPECT_EQ(*code, platform::kPrivilegedRefused) << name;
        EXPECT_EQ(testsupport::ReadText(out), c.refusal) << name;
        EXPECT_EQ(testsupport::ReadText(victims / "trace"), "root's own\n") << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(victims / "made"))) << name;
    }
}

}  // namespace
