#pragma once
// The package tests' runs of the packaging tools (dpkg-deb, lintian, git, the version script) in a
// folder of the test's own, with git reading no configuration of the machine's or of a home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class PackageTools : public testing::Test {
  protected:
    void SetUp() override {
        // git reads no configuration of the machine's or of a home: a safe.directory there would
        // let another user's clone through whatever the script asks.
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        env["GIT_CONFIG_GLOBAL"] = "/dev/null";
        env.erase("SUDO_UID");
        env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Test";
        env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "test@example.invalid";
    }

    // Runs argv to its end; its exit code (-2: it did not end), its output in Log(name).
    int Run(const std::vector<std::string>& argv, const std::string& name) {
        ChildProcess child;
        EXPECT_TRUE(child.Start(argv, env, dir.path(), Log(name)));
        return child.Wait(std::chrono::seconds(300)).value_or(-2);
    }
    std::filesystem::path Log(const std::string& name) const { return dir.path() / (name + ".log"); }

    TempDir dir;
    Environment env = CurrentEnvironment();
};

}  // namespace testsupport
