// Run as root under the rule, the process starts only programs that nobody but root could have
// changed, by every way it starts one, and tells each refusal once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/root_environment.h"
#include "tests/support/in_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_paths.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

using testsupport::Starters;

bool Captured(const std::string& program) { return Starters().at("captured")(program); }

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

    // A copy of true, /mnt/user/true, in a folder of user nobody.
    static void UsersTool() {
        fs::create_directories("/mnt/user");
        fs::copy_file("/mnt/bin/true", "/mnt/user/true");
        for (const char* p : {"/mnt/user", "/mnt/user/true"}) EXPECT_EQ(::chown(p, kNobody, kNobody), 0) << p;
    }

    testsupport::TempDir dir;
};

// What each starter did with each program, before and under the rule, and the notices told.
TEST_F(RootStarts, OnlyProgramsOfRootsAloneStartAndEachRefusalIsToldOnce) {
    const struct Case {
        const char* name;
        std::string program;
        bool runs;
    } cases[] = {
        {"root's", "/mnt/bin/true", true},
        {"user's", "/mnt/user/true", false},
        {"root's in a sticky folder open to all", "/mnt/shared/true", false},
        {"group-writable", "/mnt/open/true", false},
        {"root's link to user's", "/mnt/bin/to-users", false},
        {"user's link to root's", "/mnt/user/to-roots", true},
    };
    const std::string report = InRootsFolder([&] {
        UsersTool();
        // As /tmp is: once root's file is gone, anyone may put theirs at its path.
        fs::create_directories("/mnt/shared");
        ::chmod("/mnt/shared", 01777);
        fs::copy_file("/mnt/bin/true", "/mnt/shared/true");
        // Writable by a group that another account is in (the machine's nobody's), or that the
        // machine does not know: either is others'.
        fs::create_directories("/mnt/open");
        fs::copy_file("/mnt/bin/true", "/mnt/open/true");
        ::chmod("/mnt/open/true", 0775);
        if (::chown("/mnt/open/true", 0, kNobody) != 0) return std::string("no chown of /mnt/open/true");
        fs::create_symlink("/mnt/user/true", "/mnt/bin/to-users");
        fs::create_symlink("/mnt/bin/true", "/mnt/user/to-roots");
        std::string out;
        for (const Case& c : cases)
            out += std::string("before ") + c.name + ": " + (Captured(c.program) ? "ran" : "refused") + "\n";
        platform::StartOnlyRootsProgramsAsRoot(
            [&](const std::string& notice) { out += "notice " + notice + "\n"; });
        for (const Case& c : cases)
            for (const auto& [how, start] : Starters())
                out += c.name + (" " + how) + ": " + (start(c.program) ? "ran" : "refused") + "\n";
        return out;
    });
    std::string expected;
    for (const Case& c : cases) expected += std::string("before ") + c.name + ": ran\n";
    const std::map<std::string, std::string> why{
        {"/mnt/user/true", "/mnt/user/true belongs to user 65534"},
        {"/mnt/shared/true", "group or others may write /mnt/shared"},
        {"/mnt/open/true", "group or others may write /mnt/open/true"},
        {"/mnt/bin/to-users", "/mnt/user/true belongs to user 65534"},
    };
    for (const Case& c : cases) {
        for (const auto& [how, start] : Starters()) {
            if (!c.runs && how == Starters().begin()->first)
                expected += "notice Run as root, not started: " + c.program + " (" + why.at(c.program) +
                            "; another user could change it)\n";
            expected += c.name + (" " + how) + ": " + (c.runs ? "ran" : "refused") + "\n";
        }
    }
    EXPECT_EQ(report, expected);
}

// Threads that start the same refused program at once (the SteamVR round and a click) tell
// its refusal once between them.
TEST_F(RootStarts, ARefusalIsToldOnceAcrossThreads) {
    const std::string report = InRootsFolder([&] {
        UsersTool();
        std::mutex told_mutex;
        std::string out;
        platform::StartOnlyRootsProgramsAsRoot([&](const std::string& notice) {
            std::lock_guard lock(told_mutex);
            out += "notice " + notice + "\n";
        });
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { started += Captured("/mnt/user/true") ? 1 : 0; });
        for (std::thread& t : threads) t.join();
        return out + "started " + std::to_string(started.load()) + "\n";
    });
    EXPECT_EQ(
        report,
        "notice Run as root, not started: /mnt/user/true (/mnt/user/true belongs to user 65534; another user "
        "could change it)\nstarted 0\n");
}

// A name looked up in PATH counts the same: the first one found is checked and, when refused,
// nothing else of that name is started in its place.
TEST_F(RootStarts, AProgramFoundInPathIsCheckedWhereItWasFound) {
    const std::string report = InRootsFolder([&] {
        UsersTool();
        std::string out;
        platform::StartOnlyRootsProgramsAsRoot(
            [&](const std::string& notice) { out += "notice " + notice + "\n"; });
        for (const char* path : {"/mnt/user:/mnt/bin", "/mnt/bin:/mnt/user"}) {
            testsupport::ScopedEnv env;
            env.Set("PATH", std::string(path));
            const platform::CaptureResult run = platform::RunCaptured({"true"}, 30s);
            out += std::string(path) + ": " + (run.started && run.exit_code == 0 ? "ran" : "refused") + "\n";
        }
        return out;
    });
    EXPECT_EQ(
        report,
        "notice Run as root, not started: /mnt/user/true (/mnt/user/true belongs to user 65534; another user "
        "could change it)\n"
        "/mnt/user:/mnt/bin: refused\n"
        "/mnt/bin:/mnt/user: ran\n");
}

// A tool of root's that calls its helper by name, run as root with a user's PATH kept (su):
// the reset search path finds root's helper, never the one in the user's folder that the
// user's PATH names first.
TEST_F(RootStarts, ARootToolFindsItsHelperByNameOnlyInRootsFolders) {
    const std::string report = InRootsFolder([&] {
        // Root's fallback runtime folder, which the reset may make, lies in the namespace too.
        if (!testsupport::PrivateTmpfsOver({"/usr/local/sbin", "/run"}))
            return std::string("no private folders");
        UsersTool();
        const auto script = [](const fs::path& at, const std::string& body) {
            testsupport::WriteText(at, "#!/bin/sh\n" + body + "\n");
            fs::permissions(at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        };
        script("/mnt/bin/tool", "exec orlune-helper");
        script("/usr/local/sbin/orlune-helper", "echo root\\'s");
        script("/mnt/user/orlune-helper", "echo user\\'s");
        EXPECT_EQ(::chown("/mnt/user/orlune-helper", kNobody, kNobody), 0);
        ::setenv("PATH", ("/mnt/user:" + std::string(std::getenv("PATH"))).c_str(), 1);
        std::string out;
        const auto run = [&](const char* when) {
            const platform::CaptureResult tool = platform::RunCaptured({"/mnt/bin/tool"}, 30s);
            out += std::string(when) + ": " + tool.output;
        };
        run("the user's PATH");
        platform::ResetEnvironmentForRoot();
        platform::StartOnlyRootsProgramsAsRoot(
            [&](const std::string& notice) { out += "notice " + notice + "\n"; });
        run("reset");
        return out;
    });
    EXPECT_EQ(report, "the user's PATH: user's\nreset: root's\n");
}

// A relative name is the program in the folder the child starts in, whatever folder this
// process is in: that one is checked and started, for every starter given a working folder.
TEST_F(RootStarts, ARelativeNameIsCheckedInTheChildsWorkingFolder) {
    const std::map<std::string, std::function<bool(const std::string&, const std::string&)>> starters{
        {"dialogue",
         [](const std::string& program, const std::string& folder) {
             platform::ConsoleDialogue d;
             d.argv = {program};
             d.working_directory = folder;
             d.timeout = 30s;
             return platform::RunConsoleDialogue(d) != platform::DialogueResult::NotStarted;
         }},
        {"child",
         [](const std::string& program, const std::string& folder) {
             platform::ChildProcess p;
             const bool started = p.Start(program, folder);
             if (started) p.WaitForExit(30s);
             return started;
         }},
    };
    const struct Case {
        const char* program;
        const char* working;
        const char* here;  // this process's working folder meanwhile
        bool runs;
    } cases[] = {
        {"true", "/mnt/bin", "/mnt/user", true},
        {"true", "/mnt/user", "/mnt/bin", false},
        {"bin/true", "/mnt", "/mnt/user", true},
        {"user/true", "/mnt", "/", false},
    };
    const std::string report = InRootsFolder([&] {
        UsersTool();
        platform::StartOnlyRootsProgramsAsRoot([](const std::string&) {});
        std::string out;
        for (const Case& c : cases) {
            for (const auto& [how, start] : starters) {
                testsupport::ScopedChdir here(c.here);
                out += how + " " + c.program + " in " + c.working + ": " +
                       (start(c.program, c.working) ? "ran" : "refused") + "\n";
            }
        }
        return out;
    });
    std::string expected;
    for (const Case& c : cases)
        for (const char* how : {"child", "dialogue"})
            expected += std::string(how) + " " + c.program + " in " + c.working + ": " + (c.runs ? "ran" : "refused") + "\n";
    EXPECT_EQ(report, expected);
}

}  // namespace
