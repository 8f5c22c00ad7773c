// The package's version in every kind of source tree, made by the version script itself in small
// repositories of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/package_tools.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PackageTools;
using testsupport::ReadText;

// The version script (version.cmake) in a tree of every kind, on a history of three commits made
// a second apart.
class PackageVersion : public PackageTools {
  protected:
    void SetUp() override {
        PackageTools::SetUp();
        history = dir.path() / "history";
        std::filesystem::create_directories(history);
        ASSERT_NO_FATAL_FAILURE(Git(history, {"init", "-q"}));
        for (int i = 1; i <= 3; ++i) {
            testsupport::WriteText(history / "source.cpp", "// version " + std::to_string(i) + "\n");
            ASSERT_NO_FATAL_FAILURE(Git(history, {"add", "source.cpp"}));
            env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] =
                "2026-03-04T05:06:0" + std::to_string(i) + "+02:00";
            ASSERT_NO_FATAL_FAILURE(Git(history, {"commit", "-q", "-m", "commit " + std::to_string(i)}));
        }
    }

    void Git(const std::filesystem::path& tree, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git", "-C", tree.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(Run(argv, "git"), 0) << ReadText(Log("git"));
    }

    // The version that the script makes of tree ("" when it stops: what it said is in Log(name)).
    std::string VersionOf(const std::filesystem::path& tree, const std::string& name) {
        const std::filesystem::path out = dir.path() / ("out-" + name);
        std::filesystem::create_directories(out);
        const int code = Run(
            {"cmake", "-DSOURCE_DIR=" + tree.string(), "-DBASE=1.2.3", "-DMAINTAINER=Test <t@e.invalid>",
             "-DVERSION_FILE=" + (out / "version").string(), "-DCHANGELOG=" + (out / "changelog.gz").string(),
             "-P", ORLUNE_SOURCE_DIR "/package/version.cmake"},
            name);
        return code == 0 ? ReadText(out / "version") : std::string();
    }

    bool Below(const std::string& a, const std::string& b) {
        return Run({"dpkg", "--compare-versions", a, "lt", b}, "compare") == 0;
    }

    std::filesystem::path history;
};

// Builds of one history sort as their sources: a copy with no git of its own (even inside a clone)
// below every clone; an earlier commit of a full clone below a later commit of a shallow one;
// uncommitted changes to tracked files above their commit, a later change above an earlier one,
// and both below the next commit. A shallow clone makes a full clone's version of the same commit;
// an untracked file changes nothing.
TEST_F(PackageVersion, OrdersBuildsAsTheirSourcesInEveryKindOfTree) {
    namespace fs = std::filesystem;
    const fs::path copy = history / "copy", full = dir.path() / "full", shallow = dir.path() / "shallow";
    fs::create_directories(copy);
    testsupport::WriteText(copy / "source.cpp", "// a copy\n");
    ASSERT_NO_FATAL_FAILURE(Git(dir.path(), {"clone", "-q", history.string(), full.string()}));
    ASSERT_NO_FATAL_FAILURE(Git(full, {"reset", "-q", "--hard", "HEAD~1"}));
    ASSERT_NO_FATAL_FAILURE(
        Git(dir.path(), {"clone", "-q", "--depth", "1", "file://" + history.string(), shallow.string()}));
    ASSERT_NO_FATAL_FAILURE(Git(shallow, {"rev-parse", "--is-shallow-repository"}));
    ASSERT_EQ(ReadText(Log("git")), "true\n");

    const std::string full_clean = VersionOf(full, "full");
    testsupport::WriteText(full / "untracked.txt", "notes\n");
    EXPECT_EQ(VersionOf(full, "untracked"), full_clean) << ReadText(Log("untracked"));
    testsupport::WriteText(full / "source.cpp", "// changed\n");
    ASSERT_EQ(Run({"touch", "-d", "2026-05-01T10:00:00Z", (full / "source.cpp").string()}, "touch"), 0);
    const std::string changed = VersionOf(full, "changed");
    ASSERT_EQ(Run({"touch", "-d", "2026-05-02T10:00:00Z", (full / "source.cpp").string()}, "touch"), 0);
    const std::string changed_later = VersionOf(full, "changed-later");
    ASSERT_NO_FATAL_FAILURE(Git(full, {"add", "source.cpp"}));
    EXPECT_EQ(VersionOf(full, "staged"), changed_later) << ReadText(Log("staged"));
    const std::string shallow_version = VersionOf(shallow, "shallow");
    EXPECT_EQ(VersionOf(history, "history"), shallow_version);

    const struct {
        const char* tree;
        std::string version;
    } ordered[] = {
        {"a copy inside a clone", VersionOf(copy, "copy")},
        {"commit 2, full clone", full_clean},
        {"commit 2 with a change", changed},
        {"commit 2 with a later change", changed_later},
        {"commit 3, shallow clone", shallow_version},
    };
    EXPECT_EQ(ordered[0].version, "1.2.3+0.nogit");
    EXPECT_TRUE(std::regex_match(full_clean, std::regex(R"(1\.2\.3\+git20260304\.030602\.[0-9a-f]{12})")))
        << full_clean;
    EXPECT_EQ(changed, full_clean + ".dirty20260501.100000");
    EXPECT_TRUE(
        std::regex_match(shallow_version, std::regex(R"(1\.2\.3\+git20260304\.030603\.[0-9a-f]{12})")))
        << shallow_version;
    for (size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_TRUE(Below(ordered[i - 1].version, ordered[i].version))
            << ordered[i - 1].tree << " (" << ordered[i - 1].version << ") is not below " << ordered[i].tree
            << " (" << ordered[i].version << ")";
}

// A clone that another user owns, which git refuses to read by default, makes the version that
// its owner's build would.
TEST_F(PackageVersion, AnotherUsersCloneMakesTheVersionOfItsCommit) {
    const std::filesystem::path theirs = dir.path() / "theirs";
    ASSERT_NO_FATAL_FAILURE(Git(dir.path(), {"clone", "-q", history.string(), theirs.string()}));
    const std::string ours = VersionOf(theirs, "ours");
    ASSERT_FALSE(ours.empty()) << ReadText(Log("ours"));
    ASSERT_EQ(Run({"chown", "-R", "65534:65534", theirs.string()}, "chown"), 0) << ReadText(Log("chown"));
    ASSERT_NE(Run({"git", "-C", theirs.string(), "rev-parse", "HEAD"}, "refused"), 0)
        << "git reads another user's clone here: the case is not made";
    EXPECT_EQ(VersionOf(theirs, "theirs"), ours) << ReadText(Log("theirs"));
}

// A tree with a .git that git cannot read stops the script, which says why, and writes no version.
TEST_F(PackageVersion, AGitThatCannotBeReadStopsAndSaysWhy) {
    const std::filesystem::path broken = dir.path() / "broken";
    testsupport::WriteText(broken / ".git", "not a git folder\n");
    EXPECT_EQ(VersionOf(broken, "broken"), "");
    // CMake folds its messages' lines.
    const std::string said = std::regex_replace(ReadText(Log("broken")), std::regex("\\s+"), " ");
    EXPECT_NE(said.find("git cannot read the clone " + broken.string() + " (git"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out-broken/version"));
}

}  // namespace
