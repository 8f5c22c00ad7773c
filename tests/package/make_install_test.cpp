// `make install` and `make uninstall` of the source tree's Makefile (tests/support/package_fixture.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/package_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::Package;
using testsupport::ProgramAsUser;

// `make install` and `make uninstall` as an administrator or a user runs them, without the package
// of the build (in every build).
class MakeInstall : public Package {
protected:
    void SetUp() override { ProgramAsUser::SetUp(); }
};

// They refuse a PREFIX or DESTDIR and a user who is not root before they do anything, install
// only a package that is there, and uninstall only one that is installed. Here on a copy of the Makefile in the test's folder, whose build
// folder holds no package.
TEST_F(MakeInstall, RefusesWhatItCannotDoBeforeDoingAnything) {
    namespace fs = std::filesystem;
    const fs::path clone = root.path() / "clone", stage = root.path() / "stage";
    fs::create_directory(clone);
    fs::copy_file(fs::path(ORLUNE_SOURCE_DIR) / "Makefile", clone / "Makefile");
    fs::permissions(clone, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(clone / "Makefile", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
    testsupport::Environment e = env;
    for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PREFIX", "DESTDIR", "LD_PRELOAD"}) e.erase(name);
    const std::vector<std::string> as_user{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string relocation = "takes no PREFIX or DESTDIR: it installs the package (/opt/OrluneHID).\n"
                                   "For a copy elsewhere: cmake --install build/release --prefix P (the program "
                                   "folder alone)\n";
    const struct {
        const char* why;
        bool user;
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {"a prefix", false, {"install", "PREFIX=" + stage.string()}, "make install " + relocation},
        {"a stage", false, {"install", "DESTDIR=" + stage.string()}, "make install " + relocation},
        {"a stage to uninstall from", false, {"uninstall", "DESTDIR=" + stage.string()}, "make uninstall " + relocation},
        {"a user", true, {"install"}, "make install needs root: sudo make install\n"},
        {"a user who uninstalls", true, {"uninstall"}, "make uninstall needs root: sudo make uninstall\n"},
        {"no package", false, {"install"},
         "No package " + (clone / "build/release/orlune-hid.deb").string() + ": run 'make package' first (as yourself)\n"},
        {"none installed", false, {"uninstall"}, "orlune-hid is not installed: nothing to uninstall\n"},
    };
    // dpkg's records, here of a machine without the package, in a mount namespace of the test's
    // own: nothing that the machine has installed is in reach.
    const fs::path dpkg = root.path() / "dpkg";
    fs::create_directories(dpkg / "info");
    fs::create_directories(dpkg / "updates");
    testsupport::WriteText(dpkg / "status", "");
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "unshare", "-m", "--propagation", "private",
                                      "sh", "-c", "mount --bind \"$0\" /var/lib/dpkg && exec \"$@\"", dpkg.string()};
        if (r.user) argv.insert(argv.end(), as_user.begin(), as_user.end());
        argv.insert(argv.end(), {"make", "--no-print-directory", "-C", clone.string()});
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        EXPECT_NE(Run(argv, "make", e), 0);
        const std::string said = ReadText(Log("make"));
        EXPECT_EQ(said.substr(0, said.find("make: ***")), r.said);
        EXPECT_FALSE(fs::exists(stage));
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(clone)) made.push_back(entry.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"Makefile"});
    }
}

}  // namespace
