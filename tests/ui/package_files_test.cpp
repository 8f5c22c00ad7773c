// The package's files as they are packed (what they hold beside the machine's Debian packages,
// what lintian is told, how they are compressed), and its version in every kind of source tree,
// made by the version script itself in small repositories of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;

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
        testsupport::ChildProcess child;
        EXPECT_TRUE(child.Start(argv, env, dir.path(), Log(name)));
        return child.Wait(300s).value_or(-2);
    }
    std::filesystem::path Log(const std::string& name) const { return dir.path() / (name + ".log"); }

    testsupport::TempDir dir;
    testsupport::Environment env = testsupport::CurrentEnvironment();
};

class PackageFiles : public PackageTools {
  protected:
    void SetUp() override {
        PackageTools::SetUp();
#ifdef ORLUNE_PACKAGE
        package = ORLUNE_PACKAGE;
        symbols = package.parent_path() / "orlune-hid-dbgsym.ddeb";
#else
        GTEST_SKIP() << "the plain build makes the package and tests it; this one makes none";
#endif
    }

    std::filesystem::path Unpacked(const std::filesystem::path& deb, const std::string& name) {
        const std::filesystem::path folder = dir.path() / name;
        EXPECT_EQ(Run({"dpkg-deb", "-x", deb.string(), folder.string()}, name), 0) << ReadText(Log(name));
        return folder;
    }

    std::filesystem::path package, symbols;
};

// No file of the package, nor of its debug symbols' package, is byte for byte a file that a
// Debian package installed on this machine ships (as dpkg's sums of those packages list them):
// what Debian has, the package depends on and uses where it is installed. An empty file copies
// nothing. Each link of the package leads to a file of a package that it depends on.
TEST_F(PackageFiles, HoldNoCopyOfAFileThatAnInstalledDebianPackageShips) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> debians;  // md5 -> "package: /path"
    for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".md5sums") || name.starts_with("orlune-hid")) continue;
        const std::string owner = name.substr(0, name.find_first_of(":."));
        std::istringstream lines(ReadText(entry.path()));
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 34) debians.emplace(line.substr(0, 32), owner + ": /" + line.substr(34));
    }
    ASSERT_GT(debians.size(), 1000u) << "dpkg lists few files here";

    ASSERT_EQ(Run({"dpkg-deb", "-f", package.string(), "Depends"}, "depends"), 0) << ReadText(Log("depends"));
    std::set<std::string> depends;
    std::istringstream items(std::regex_replace(ReadText(Log("depends")), std::regex("[,|]"), "\n"));
    for (std::string item; std::getline(items, item);) {
        std::istringstream words(item);
        if (std::string name; words >> name) depends.insert(name);
    }

    std::vector<std::string> copies;
    size_t files = 0, links = 0;
    for (const fs::path& deb : {package, symbols}) {
        const fs::path unpacked = Unpacked(deb, deb.stem().string());
        const bool own_links = deb == package;  // the debug symbols' documentation links to the package's
        ASSERT_EQ(
            Run({"sh", "-c", "cd \"$0\" && find . -type f -size +0 -exec md5sum {} +", unpacked.string()},
                "sums"),
            0)
            << ReadText(Log("sums"));
        std::istringstream lines(ReadText(Log("sums")));
        for (std::string line; std::getline(lines, line);) {
            ++files;
            if (const auto found = debians.find(line.substr(0, 32)); found != debians.end())
                copies.push_back(line.substr(36) + " is " + found->second);
        }
        for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
            if (!own_links || !entry.is_symlink()) continue;
            ++links;
            const fs::path target = fs::read_symlink(entry.path());
            SCOPED_TRACE(entry.path().string() + " -> " + target.string());
            ASSERT_EQ(Run({"dpkg", "-S", target.string()}, "owner"), 0) << ReadText(Log("owner"));
            const std::string owner = ReadText(Log("owner"));
            EXPECT_TRUE(depends.count(owner.substr(0, owner.find_first_of(":,")))) << owner;
            EXPECT_TRUE(fs::is_regular_file(target));
        }
    }
    EXPECT_GT(files, 10u);
    EXPECT_EQ(links, 2u) << "the two fonts";
    EXPECT_EQ(copies, std::vector<std::string>{});
}

// The package's lintian overrides are exactly the two that its shape asks for, each with the
// reason above it; beyond them lintian has nothing to say, at any level, of either package.
TEST_F(PackageFiles, LintianIsToldOfTheProgramFolderAndONNXRuntimeAndFindsNothingElse) {
    const std::filesystem::path unpacked = Unpacked(package, "unpacked");
    std::istringstream lines(ReadText(unpacked / "usr/share/lintian/overrides/orlune-hid"));
    std::vector<std::string> tags;
    bool explained = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) {
            explained = true;
            continue;
        }
        std::istringstream words(line);
        std::string package_name, tag;
        if (!(words >> package_name >> tag)) continue;
        EXPECT_EQ(package_name, "orlune-hid:") << line;
        EXPECT_TRUE(explained) << line << ": no reason given";
        tags.push_back(tag);
        explained = false;
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"dir-or-file-in-opt", "embedded-library"}));

    if (Run({"sh", "-c", "command -v lintian"}, "which") != 0) GTEST_SKIP() << "no lintian here";
    EXPECT_EQ(Run({"lintian", "--pedantic", "--info", "--display-experimental", "--allow-root", "--fail-on",
                   "none", "--tag-display-limit", "0", package.string(), symbols.string()},
                  "lintian"),
              0);
    EXPECT_EQ(ReadText(Log("lintian")), "");
}

// The package's data is xz-compressed, as Debian's own and its debug symbols' package are, and
// the package, which holds no copy of the fonts, stays below 15 MB.
TEST_F(PackageFiles, IsXzCompressedAndSmall) {
    ASSERT_EQ(Run({"ar", "t", package.string()}, "members"), 0) << ReadText(Log("members"));
    EXPECT_EQ(ReadText(Log("members")), "debian-binary\ncontrol.tar.gz\ndata.tar.xz\n");
    EXPECT_LE(std::filesystem::file_size(package), 15'000'000u);
}

// The debug symbols' files are data for a debugger, 0644 as dh_strip leaves them, not programs.
TEST_F(PackageFiles, DebugSymbolsAreNotExecutable) {
    ASSERT_EQ(Run({"dpkg-deb", "-c", symbols.string()}, "contents"), 0) << ReadText(Log("contents"));
    std::istringstream lines(ReadText(Log("contents")));
    size_t debug_files = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("d") || line.starts_with("l")) continue;
        SCOPED_TRACE(line);
        debug_files += line.ends_with(".debug");
        EXPECT_TRUE(line.starts_with("-rw-r--r-- root/root "));
    }
    EXPECT_EQ(debug_files, 3u) << "the program and the two plug-ins";
}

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
