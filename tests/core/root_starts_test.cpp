// Run as root under the rule, the process starts only programs that nobody but root could have
// changed, by every way it starts one, and tells each refusal once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_table.h"
#include "tests/support/in_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

bool Captured(const std::string& program) { return platform::RunCaptured({program}, 30s).started; }

// Each way a program is started, as its caller sees that it was.
const std::map<std::string, std::function<bool(const std::string&)>>& Starters() {
    static const std::map<std::string, std::function<bool(const std::string&)>> starters{
        {"captured", Captured},
        {"dialogue",
         [](const std::string& program) {
             platform::ConsoleDialogue d;
             d.argv = {program};
             d.timeout = 30s;
             return platform::RunConsoleDialogue(d) != platform::DialogueResult::NotStarted;
         }},
        {"started",
         [](const std::string& program) {
             platform::StartedProgram p;
             platform::WaitCancel never;
             const int error = p.Start({program});
             if (error == 0) p.WaitForExit(never);
             return error == 0;
         }},
        {"child",
         [](const std::string& program) {
             platform::ChildProcess p;
             const bool started = p.Start(program, "/");
             if (started) p.WaitForExit(30s);
             return started;
         }},
        {"detached", [](const std::string& program) { return platform::LaunchDetached({program}); }},
    };
    return starters;
}

class RootStarts : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
        // Whatever the suite's folder lies in, this one is root's alone up to /.
        if (testsupport::InChild([] { return testsupport::PrivateTmpfsOver({"/mnt"}) ? 0 : 1; }) != 0)
            GTEST_SKIP() << "no private mount namespace here";
    }

    // Runs body in a child with a tmpfs of root's at /mnt holding a copy of true; the child's
    // answer is its report, one line per check.
    std::string InRootsFolder(const std::function<std::string()>& body) {
        const fs::path report = dir.path() / "report";
        const int code = testsupport::InChild([&] {
            if (!testsupport::PrivateTmpfsOver({"/mnt"})) return 2;
            std::string true_path;
            if (!platform::FindInPath("true", &true_path)) return 3;
            fs::create_directories("/mnt/bin");
            fs::copy_file(true_path, "/mnt/bin/true");
            testsupport::WriteText(report, body());
            return 0;
        });
        EXPECT_EQ(code, 0);
        return testsupport::ReadText(report);
    }

    // A copy of true in a folder of user nobody below /mnt.
    static fs::path UsersTool() {
        fs::create_directories("/mnt/user");
        fs::copy_file("/mnt/bin/true", "/mnt/user/true");
        for (const char* p : {"/mnt/user", "/mnt/user/true"}) {
            if (::chown(p, kNobody, kNobody) != 0) return {};
        }
        return "/mnt/user/true";
    }

    testsupport::TempDir dir;
};

// What each starter did with each program, and the notices told, before and under the rule.
TEST_F(RootStarts, OnlyProgramsOfRootsAloneStartAndEachRefusalIsToldOnce) {
    const std::string report = InRootsFolder([&] {
        const fs::path users = UsersTool();
        // In a folder that everybody may write (the suite's temporary folder lies in one).
        const fs::path shared = dir.path() / "true";
        fs::copy_file("/mnt/bin/true", shared);
        fs::create_directories("/mnt/open");
        fs::copy_file("/mnt/bin/true", "/mnt/open/true");
        ::chmod("/mnt/open/true", 0775);
        // Root's own link to the user's tool, and a user's link to root's tool.
        fs::create_symlink(users, "/mnt/bin/to-users");
        fs::create_symlink("/mnt/bin/true", "/mnt/user/to-roots");
        const std::vector<std::pair<std::string, std::string>> programs{
            {"root's", "/mnt/bin/true"},          {"user's", users.string()},
            {"shared", shared.string()},          {"group-writable", "/mnt/open/true"},
            {"root's link to user's", "/mnt/bin/to-users"}, {"user's link to root's", "/mnt/user/to-roots"},
        };
        std::string out;
        for (const auto& [name, program] : programs)
            out += "before " + name + ": " + (Captured(program) ? "ran" : "refused") + "\n";
        std::vector<std::string> notices;
        platform::StartOnlyRootsProgramsAsRoot([&](const std::string& notice) { notices.push_back(notice); });
        for (const auto& [name, program] : programs)
            for (const auto& [how, start] : Starters())
                out += name + " " + how + ": " + (start(program) ? "ran" : "refused") + "\n";
        for (const std::string& notice : notices) out += "notice " + notice + "\n";
        return out;
    });
    std::string expected;
    for (const char* name :
         {"root's", "user's", "shared", "group-writable", "root's link to user's", "user's link to root's"})
        expected += std::string("before ") + name + ": ran\n";
    const std::map<std::string, bool> runs{{"root's", true},          {"user's", false},
                                           {"shared", false},         {"group-writable", false},
                                           {"root's link to user's", false}, {"user's link to root's", true}};
    for (const char* name :
         {"root's", "user's", "shared", "group-writable", "root's link to user's", "user's link to root's"})
        for (const auto& [how, start] : Starters()) expected += name + (" " + how) + ": " + (runs.at(name) ? "ran" : "refused") + "\n";
    const std::string shared = (dir.path() / "true").string();
    expected +=
        "notice Run as root, not started: /mnt/user/true (/mnt/user/true belongs to user 65534; another user could "
        "change it)\n"
        "notice Run as root, not started: " + shared + " (group or others may write " +
        [&] {
            // The nearest folder on the way up that everybody may write.
            for (fs::path at = shared; at != at.root_path(); at = at.parent_path()) {
                struct stat st {};
                if (::lstat(at.c_str(), &st) == 0 && (st.st_mode & S_IWOTH)) return at.string();
            }
            return std::string("/");
        }() +
        "; another user could change it)\n"
        "notice Run as root, not started: /mnt/open/true (group or others may write /mnt/open/true; another user "
        "could change it)\n"
        "notice Run as root, not started: /mnt/bin/to-users (/mnt/user/true belongs to user 65534; another user "
        "could change it)\n";
    EXPECT_EQ(report, expected);
}

// A name looked up in PATH counts the same: the first one found is checked and, when refused,
// nothing else of that name is started in its place.
TEST_F(RootStarts, AProgramFoundInPathIsCheckedWhereItWasFound) {
    const std::string report = InRootsFolder([&] {
        UsersTool();
        std::string out;
        platform::StartOnlyRootsProgramsAsRoot([&](const std::string& notice) { out += "notice " + notice + "\n"; });
        for (const char* path : {"/mnt/user:/mnt/bin", "/mnt/bin:/mnt/user"}) {
            testsupport::ScopedEnv env;
            env.Set("PATH", std::string(path));
            const platform::CaptureResult run = platform::RunCaptured({"true"}, 30s);
            out += std::string(path) + ": " + (run.started && run.exit_code == 0 ? "ran" : "refused") + "\n";
        }
        return out;
    });
    EXPECT_EQ(report,
              "notice Run as root, not started: /mnt/user/true (/mnt/user/true belongs to user 65534; another user "
              "could change it)\n"
              "/mnt/user:/mnt/bin: refused\n"
              "/mnt/bin:/mnt/user: ran\n");
}

}  // namespace
