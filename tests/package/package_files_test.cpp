// The package's files as they are packed: what they hold beside the machine's Debian packages,
// what lintian is told, how they are compressed.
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

}  // namespace
