// The Debian package that the plain build makes: what it holds, read as dpkg reads it, and its
// install, upgrade and purge in a mount namespace of the test's own (tests/support/package_fixture.h).
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/entry.h"
#include "platform/instance.h"
#include "platform/session.h"
#include "tests/support/desktop_entry_exec.h"
#include "tests/support/package_fixture.h"
#include "tests/support/png_file.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::ExecArgs;
using testsupport::Package;

// Every file of the program folder as a plain install copies it, and the system files, all
// root's with their modes.
TEST_F(Package, HoldsTheProgramFolderAndTheSystemFilesAllRootsWithTheirModes) {
    namespace fs = std::filesystem;
    const fs::path plain = root.path() / "plain";
    testsupport::Environment e = env;
    e["DESTDIR"] = plain.string();
    ASSERT_EQ(Run({"cmake", "--install", ORLUNE_BUILD_DIR, "--prefix", "/opt/OrluneHID"}, "plain", e), 0)
        << ReadText(Log("plain"));
    std::set<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(plain))
        expected.insert(entry.path().lexically_relative(plain).string());
    for (fs::path file : SystemFiles())
        for (; !file.empty(); file = file.parent_path()) expected.insert(file.string());
    ASSERT_TRUE(expected.count("opt/OrluneHID/dependencies/onnxruntime/libonnxruntime.so.1"));

    const std::vector<Packed> contents = Contents(package);
    std::set<std::string> packed;
    for (const Packed& p : contents) packed.insert(p.path);
    EXPECT_EQ(packed, expected);
    ExpectRootsWithTheirModes(contents);
}

// Whoever packs, with whatever umask (here that of a user who keeps everything to themselves,
// through CPack as the build runs it), the package's folders are open to all.
TEST_F(Package, MadeUnderAnyUmaskItsFoldersAreOpenToAll) {
    const std::filesystem::path folder = root.path() / "pack";
    ASSERT_EQ(Run({"sh", "-c", "umask 077 && exec cpack -G DEB --config \"$0/CPackConfig.cmake\" -B \"$1\"",
                   ORLUNE_BUILD_DIR, folder.string()},
                  "pack", env),
              0)
        << ReadText(Log("pack"));
    const std::vector<Packed> contents = Contents(folder / package.filename());
    EXPECT_EQ(contents.size(), Contents(package).size());
    ExpectRootsWithTheirModes(contents);
}

// Depends names the package of every library that a program or library of the package needs
// (those of the system; ONNX Runtime and the OpenCV plug-ins are the package's own), and the
// programs that the utility runs.
TEST_F(Package, DependsNamesTheLibrariesItLinksAndTheProgramsItRuns) {
    namespace fs = std::filesystem;
    ASSERT_EQ(Run({"dpkg-deb", "-f", package.string(), "Depends"}, "depends", env), 0) << ReadText(Log("depends"));
    const std::string depends_text = ReadText(Log("depends"));
    std::set<std::string> depends;
    std::istringstream items(std::regex_replace(depends_text, std::regex("[,|]"), "\n"));
    for (std::string item; std::getline(items, item);) {
        std::istringstream words(item);
        std::string name;
        if (words >> name) depends.insert(name);
    }
    for (const char* program : {"xdg-utils", "pkexec", "pulseaudio-utils"}) EXPECT_TRUE(depends.count(program)) << program;

    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    std::set<std::string> own, needed;
    size_t binaries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked / "opt/OrluneHID")) {
        if (!entry.is_regular_file() || ReadText(entry.path()).compare(0, 4, "\x7f" "ELF") != 0) continue;
        ++binaries;
        own.insert(entry.path().filename().string());
        ASSERT_EQ(Run({"objdump", "-p", entry.path().string()}, "objdump", env), 0) << ReadText(Log("objdump"));
        std::istringstream lines(ReadText(Log("objdump")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, library;
            if (words >> key >> library && key == "NEEDED") needed.insert(library);
        }
    }
    EXPECT_EQ(binaries, 4u) << "the program, ONNX Runtime and the two plug-ins";
    EXPECT_TRUE(needed.count("libhidapi-hidraw.so.0")) << "the program's own needs were not read";
    for (const std::string& library : needed) {
        if (own.count(library)) continue;
        SCOPED_TRACE(library);
        ASSERT_EQ(Run({"dpkg", "-S", "*/" + library}, "owner", env), 0) << ReadText(Log("owner"));
        // "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6", one line a file; more packages with ", ".
        std::set<std::string> owners;
        std::istringstream lines(ReadText(Log("owner")));
        for (std::string line; std::getline(lines, line);) {
            const size_t colon_space = line.find(": /");
            if (colon_space == std::string::npos || !line.ends_with("/" + library)) continue;
            std::istringstream names(std::regex_replace(line.substr(0, colon_space), std::regex(","), " "));
            for (std::string name; names >> name;) owners.insert(name.substr(0, name.find(':')));
        }
        ASSERT_FALSE(owners.empty()) << ReadText(Log("owner"));
        EXPECT_TRUE(std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return depends.count(o); }))
            << *owners.begin() << " is not in Depends: " << depends_text;
    }
}

// Both entries are the program's own texts for the installed program, which GLib reads and the
// freedesktop validator passes (that a desktop starts them, with the program in its place, the
// install test shows); the icon is the program's, at the size its folder names.
TEST_F(Package, ItsEntriesAreTheProgramsOwnForTheInstalledProgram) {
    namespace fs = std::filesystem;
    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    const std::vector<std::string> system = SystemFiles();
    const fs::path program = "/opt/OrluneHID/OrluneHID";
    const struct {
        fs::path entry;
        std::string text;
        std::vector<std::string> exec;
    } entries[] = {
        {unpacked / system[0], platform::AutostartEntryText(program), {program.string(), "-startupLaunch"}},
        {unpacked / system[1], platform::MenuEntryText(program), {program.string()}},
    };
    for (const auto& [entry, text, exec] : entries) {
        SCOPED_TRACE(entry.string());
        EXPECT_EQ(ReadText(entry), text);
        std::string error;
        EXPECT_EQ(ExecArgs(entry, &error), exec) << error;
        EXPECT_EQ(Run({"desktop-file-validate", entry.string()}, "validate", env), 0) << ReadText(Log("validate"));
        EXPECT_EQ(ReadText(Log("validate")), "");
    }
    // A session's list of programs started at login shows the autostart entry as the menu shows
    // the program.
    for (const char* key : {"Comment", "Icon"}) {
        std::string values[2];
        for (int i = 0; i < 2; ++i) {
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, entries[i].entry.c_str(), G_KEY_FILE_NONE, nullptr))
                if (gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
                    values[i] = value;
                    g_free(value);
                }
            g_key_file_free(file);
        }
        EXPECT_FALSE(values[0].empty()) << key;
        EXPECT_EQ(values[0], values[1]) << key;
    }
    const fs::path icon = unpacked / system[2];
    EXPECT_EQ(ReadText(icon), ReadText(fs::path(ORLUNE_ASSET_DIR) / "images/icon.png"));
    testsupport::RgbaPicture picture;
    ASSERT_TRUE(testsupport::DecodePngFile(icon, picture));
    EXPECT_EQ(std::to_string(picture.width) + "x" + std::to_string(picture.height),
              icon.parent_path().parent_path().filename().string());
    EXPECT_EQ(ReadText(unpacked / system[3]), ReadText(fs::path(ORLUNE_SOURCE_DIR) / "scripts/70-orlune.rules"));
}

// `sudo make install` of this package, then of a later commit's, then of a rebuild of that one
// (the same version), and `sudo make uninstall`, as root in the overlay namespace with a udevadm
// of the test's own: first as in a container (no udev answers), then as where udev runs, without
// and with a headset plugged in (only its devices' events are replayed). The administrator's change
// to the all-users autostart entry (a conffile), and then its removal, survive the installs; the
// installed copy, started by a user with the entry removed, asks pkexec nothing. Afterwards
// (a purge) /etc, /usr and /opt hold what they held before: each file that the overlays' upper
// folders keep is the same as below them, and none was taken away. dpkg's own records under /var
// may change. A second uninstall says that there is nothing to uninstall.
TEST_F(Package, InstallsUpgradesAndPurgesLeavingTheSystemAsItWas) {
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(StartOverlay());
    if (IsSkipped()) return;
    const int pid = holder->pid();
    const fs::path entry = Within(pid, platform::AutostartEntryPath()),
                   rules = Within(pid, "/usr/lib/udev/rules.d/70-orlune.rules");
    const std::string version = Version(package);

    // A package from before the entry was a conffile, with the entry as it was then: the upgrade
    // takes the new one without a question (none could be answered here).
    const std::string earlier_text = std::regex_replace(
        platform::AutostartEntryText("/opt/OrluneHID/OrluneHID"), std::regex("\nComment=[^\n]*\nIcon=[^\n]*"),
        "\nComment=Vantorell");
    testsupport::WriteText(root.path() / "earlier-entry", earlier_text);
    const fs::path earlier =
        Rebuilt(version.substr(0, version.rfind('+')), "", "earlier",
                "rm DEBIAN/conffiles; cp '" + (root.path() / "earlier-entry").string() +
                    "' etc/xdg/autostart/OrluneHID.desktop; sed -i \"s|^[0-9a-f]*  etc/xdg/autostart/OrluneHID.desktop\\$|"
                    "$(md5sum etc/xdg/autostart/OrluneHID.desktop)|\" DEBIAN/md5sums");
    UdevAnswers(1);
    ASSERT_EQ(Run(InNamespace({"dpkg", "-i", earlier.string()}), "earlier", admin), 0) << ReadText(Log("earlier"));
    ASSERT_EQ(ReadText(entry), earlier_text);
    ASSERT_EQ(Make("install", {"PACKAGE=" + package.string()}, "install"), 0) << ReadText(Log("install"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version);
    EXPECT_EQ(ReadText(entry), platform::AutostartEntryText("/opt/OrluneHID/OrluneHID"));
    EXPECT_EQ(ReadText(udev_calls), "control --ping\ncontrol --ping\n");
    for (const std::string& file : SystemFiles()) {
        struct stat st {};
        EXPECT_EQ(::stat(Within(pid, "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
    }
    EXPECT_TRUE(fs::is_regular_file(overlay / "upper/opt/OrluneHID/OrluneHID")) << "dpkg wrote past the overlay";

    // A later commit's package, on a machine whose administrator turned the entry off.
    const std::string later = version + "+later";
    ASSERT_EQ(Run({"dpkg", "--compare-versions", later, "gt", version}, "compare", env), 0);
    const fs::path upgrade = Rebuilt(later, "# a later commit", "later");
    const std::string turned_off = ReadText(entry) + "Hidden=true\n";
    testsupport::WriteText(entry, turned_off);
    UdevAnswers(0);
    ASSERT_EQ(Make("install", {"PACKAGE=" + upgrade.string()}, "upgrade"), 0) << ReadText(Log("upgrade"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + later);
    EXPECT_TRUE(ReadText(rules).ends_with("# a later commit\n")) << ReadText(rules);
    EXPECT_EQ(ReadText(entry), turned_off);
    // No headset: no device's events are replayed.
    EXPECT_EQ(ReadText(udev_calls),
              "control --ping\ncontrol --reload\ntrigger --dry-run --verbose --subsystem-match=usb "
              "--attr-match=idVendor=35bd\n");

    // A rebuild of the same version, where the administrator removed the entry, with the
    // headset plugged in.
    const fs::path rebuilt = Rebuilt(later, "# rebuilt", "rebuilt");
    fs::remove(entry);
    UdevAnswers(0, "/sys/devices/pci0000:00/usb1/1-2\\n/sys/devices/pci0000:00/usb3/3-1\\n");
    ASSERT_EQ(Make("install", {"PACKAGE=" + rebuilt.string()}, "reinstall"), 0) << ReadText(Log("reinstall"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + later);
    EXPECT_TRUE(ReadText(rules).ends_with("# rebuilt\n")) << ReadText(Log("reinstall"));
    EXPECT_FALSE(fs::exists(entry)) << "the removed entry came back";
    EXPECT_EQ(ReadText(udev_calls),
              "control --ping\ncontrol --reload\ntrigger --dry-run --verbose --subsystem-match=usb "
              "--attr-match=idVendor=35bd\ntrigger --action=change --subsystem-match=usb --subsystem-match=hidraw "
              "--subsystem-match=video4linux --parent-match=/sys/devices/pci0000:00/usb1/1-2 "
              "--parent-match=/sys/devices/pci0000:00/usb3/3-1\n");

    // The installed copy, run by a user with the system's own entry folders, finds its menu entry
    // and asks nobody, also for the entry that the administrator removed: the menu entry is the
    // one its notifications name, and it writes no second.
    pkexec.Answer("exit 1");
    testsupport::Environment user = env;
    user.erase("XDG_CONFIG_DIRS");
    user.erase("XDG_DATA_DIRS");
    auto copy = std::make_unique<ChildProcess>();
    ASSERT_TRUE(copy->Start(InNamespace({"setpriv", "--pdeathsig", "KILL", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "/opt/OrluneHID/OrluneHID"}),
                            user, root.path() / "cwd", root.path() / "installed.out"));
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*copy, "installed", x, shown));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*copy, "installed");
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(root.path() / "config/autostart/OrluneHID.desktop"));
    EXPECT_FALSE(fs::exists(root.path() / "data/applications/com.vantorell.OrluneUtility.desktop"))
        << "a second menu item";
    const std::string log = ReadText(root.path() / "state/OrluneHID/utility.log");
    EXPECT_TRUE(fs::exists(root.path() / "data/applications/orlune-voet.desktop"))
        << "the start was not complete: " << log;
    EXPECT_NE(log.find("No autostart entry for all users: the package's was removed, and stays so"), std::string::npos)
        << log;

    UdevAnswers(0);
    ASSERT_EQ(Make("uninstall", {}, "uninstall"), 0) << ReadText(Log("uninstall"));
    EXPECT_EQ(DpkgStatus(), "dpkg-query: no packages found matching orlune-hid\n") << "not purged";
    EXPECT_EQ(ReadText(udev_calls), "control --ping\ncontrol --reload\n");
    EXPECT_NE(Make("uninstall", {}, "uninstall-again"), 0);
    const std::string said = ReadText(Log("uninstall-again"));
    EXPECT_EQ(said.substr(0, said.find("make: ***")), "orlune-hid is not installed: nothing to uninstall\n");

    // The earlier package again, whose entry the administrator turned off: an upgrade that fails
    // on the way (a file of another package's) leaves it as it was, and one that succeeds keeps
    // the change without a question.
    UdevAnswers(1);
    ASSERT_EQ(Run(InNamespace({"dpkg", "-i", earlier.string()}), "earlier-again", admin), 0)
        << ReadText(Log("earlier-again"));
    const std::string earlier_off = earlier_text + "Hidden=true\n";
    testsupport::WriteText(entry, earlier_off);
    const fs::path failing = Rebuilt(version, "", "failing",
                                     "mkdir -p usr/share/common-licenses; echo x > usr/share/common-licenses/Apache-2.0");
    EXPECT_NE(Run(InNamespace({"dpkg", "-i", failing.string()}), "failing", admin), 0) << ReadText(Log("failing"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version.substr(0, version.rfind('+')));
    EXPECT_EQ(ReadText(entry), earlier_off);
    ASSERT_EQ(Make("install", {"PACKAGE=" + package.string()}, "install-over-off"), 0) << ReadText(Log("install-over-off"));
    EXPECT_EQ(DpkgStatus(), "install ok installed " + version);
    EXPECT_EQ(ReadText(entry), earlier_off);
    ASSERT_EQ(Make("uninstall", {}, "uninstall-over-off"), 0) << ReadText(Log("uninstall-over-off"));

    std::vector<std::string> changed;
    for (const std::string folder : {"etc", "usr", "opt"}) {
        const fs::path upper = overlay / "upper" / folder;
        for (const auto& entry : fs::recursive_directory_iterator(upper)) {
            const std::string path = "/" + folder + "/" + entry.path().lexically_relative(upper).string();
            const fs::path below = Within(pid, overlay / "lower" / folder / entry.path().lexically_relative(upper));
            struct stat now {}, before {};
            ::lstat(entry.path().c_str(), &now);
            if (S_ISCHR(now.st_mode) && now.st_rdev == 0) {
                changed.push_back("removed " + path);
            } else if (::lstat(below.c_str(), &before) != 0) {
                changed.push_back("left " + path);
            } else if ((now.st_mode & S_IFMT) != (before.st_mode & S_IFMT) || now.st_mode != before.st_mode ||
                       now.st_uid != before.st_uid) {
                changed.push_back("changed the kind, mode or owner of " + path);
            } else if (char opaque = 0; S_ISDIR(now.st_mode) &&
                                        ::lgetxattr(entry.path().c_str(), "trusted.overlay.opaque", &opaque, 1) == 1) {
                changed.push_back("replaced the folder " + path);
            } else if (S_ISREG(now.st_mode) && ReadText(entry.path()) != ReadText(below)) {
                changed.push_back("changed " + path);
            } else if (S_ISLNK(now.st_mode) && fs::read_symlink(entry.path()) != fs::read_symlink(below)) {
                changed.push_back("changed the link " + path);
            }
        }
    }
    EXPECT_EQ(changed, std::vector<std::string>{});
}

// The package's version is the program's version text, made a Debian version, then the commit's
// date and the commit (version.cmake, run at every build of the package): a later commit
// sorts above an earlier one, a build of the same commit rewrites nothing (so the package is not
// made again), and a copy of the sources that is no clone sorts below every clone's. The program's
// own version text stays in the package as it is. The changelog names the same version.
TEST_F(Package, ItsVersionRisesWithTheCommitsOfTheSources) {
    namespace fs = std::filesystem;
    const fs::path sources = root.path() / "sources", copy = root.path() / "copy";
    fs::create_directories(copy);
    testsupport::Environment e = env;
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    e["GIT_AUTHOR_NAME"] = e["GIT_COMMITTER_NAME"] = "Test";
    e["GIT_AUTHOR_EMAIL"] = e["GIT_COMMITTER_EMAIL"] = "test@example.invalid";
    const auto git = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git", "-C", sources.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(Run(argv, "git", e), 0) << ReadText(Log("git"));
    };
    const auto version_of = [&](const fs::path& tree, const std::string& name) {
        const fs::path out = root.path() / name;
        fs::create_directories(out);
        EXPECT_EQ(Run({"cmake", "-DSOURCE_DIR=" + tree.string(), "-DBASE=0.106.4.05897e+release",
                       "-DMAINTAINER=Vantorell <support@vantorell.com>", "-DVERSION_FILE=" + (out / "version").string(),
                       "-DCHANGELOG=" + (out / "changelog.gz").string(), "-P",
                       ORLUNE_SOURCE_DIR "/package/version.cmake"},
                      name, e),
                  0)
            << ReadText(Log(name));
        return ReadText(out / "version");
    };
    const auto later = [&](const std::string& a, const std::string& b) {
        return Run({"dpkg", "--compare-versions", a, "gt", b}, "compare", env) == 0;
    };
    fs::create_directories(sources);
    ASSERT_NO_FATAL_FAILURE(git({"init", "-q"}));
    e["GIT_COMMITTER_DATE"] = "2026-03-04T05:06:07+02:00";
    ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "--allow-empty", "-m", "first"}));
    const std::string first = version_of(sources, "first");
    e["GIT_COMMITTER_DATE"] = "2026-03-04T05:06:08+02:00";
    ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "--allow-empty", "-m", "second"}));
    const std::string second = version_of(sources, "second");
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(0\.106\.4\.05897e\+release\+git20260304\.030607\.[0-9a-f]{12})")))
        << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(0\.106\.4\.05897e\+release\+git20260304\.030608\.[0-9a-f]{12})")))
        << second;
    EXPECT_TRUE(later(second, first)) << second << " " << first;
    const std::string plain = version_of(copy, "copy");
    EXPECT_EQ(plain, "0.106.4.05897e+release+0.nogit");
    EXPECT_TRUE(later(first, plain));

    // The same commit again leaves the files as they were.
    const auto written = fs::last_write_time(root.path() / "second/version");
    EXPECT_EQ(version_of(sources, "second"), second);
    EXPECT_EQ(fs::last_write_time(root.path() / "second/version"), written);
    EXPECT_EQ(Run({"sh", "-c", "gzip -dc \"$0\" | head -n1", (root.path() / "second/changelog.gz").string()},
                  "changelog", env),
              0);
    EXPECT_EQ(ReadText(Log("changelog")), "orlune-hid (" + second + ") unstable; urgency=medium\n");

    // The package of this build: its version is this tree's, the program's version text as it is.
    const std::string built = Version(package);
    const fs::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    EXPECT_EQ(ReadText(unpacked / "opt/OrluneHID/app-ver-info"), kVersionText);
    EXPECT_TRUE(built.starts_with(std::regex_replace(std::string(kVersionText), std::regex("[^A-Za-z0-9.+~]"), "+") + "+"))
        << built;
    if (Run({"git", "-C", ORLUNE_SOURCE_DIR, "log", "-1", "--format=%H"}, "commit", e) == 0) {
        EXPECT_NE(built.find("." + ReadText(Log("commit")).substr(0, 12)), std::string::npos) << built;
    }
}

// The package's ELF files hold no debug information; the program and the plug-ins, ours, carry
// Debian's hardening (BIND_NOW, RELRO, position independence, the stack protector and the fortified
// C library calls). Their debug information is in orlune-hid-dbgsym, each file found by its build
// id, for this version of the package alone.
TEST_F(Package, HoldsStrippedHardenedBinariesWithTheirSymbolsInTheDbgsymPackage) {
    namespace fs = std::filesystem;
    const fs::path ddeb = package.parent_path() / "orlune-hid-dbgsym.ddeb";
    const fs::path unpacked = root.path() / "unpacked", symbols = root.path() / "symbols";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    ASSERT_NO_FATAL_FAILURE(Unpack(symbols, ddeb));
    const auto readelf = [&](const std::vector<std::string>& args, const fs::path& file) {
        std::vector<std::string> argv{"readelf", "-W"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(file.string());
        EXPECT_EQ(Run(argv, "readelf", env), 0) << ReadText(Log("readelf"));
        return ReadText(Log("readelf"));
    };
    const auto build_id = [&](const fs::path& file) {
        std::smatch id;
        const std::string notes = readelf({"-n"}, file);
        return std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)")) ? id[1].str() : std::string();
    };
    std::set<std::string> ids;
    std::vector<std::string> ours;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked / "opt/OrluneHID")) {
        if (!entry.is_regular_file() || ReadText(entry.path()).compare(0, 4, "\x7f" "ELF") != 0) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(readelf({"-S"}, entry.path()).find(".debug_info"), std::string::npos);
        if (name == "libonnxruntime.so.1") continue;  // as its makers built it, stripped
        ours.push_back(name);
        const std::string id = build_id(entry.path());
        ASSERT_FALSE(id.empty());
        ids.insert(id);
        const fs::path debug = symbols / "usr/lib/debug/.build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
        ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
        EXPECT_EQ(build_id(debug), id);
        EXPECT_NE(readelf({"-S"}, debug).find(".debug_info"), std::string::npos);
        EXPECT_NE(readelf({"-h"}, entry.path()).find("DYN ("), std::string::npos) << "not position independent";
        EXPECT_NE(readelf({"-l"}, entry.path()).find("GNU_RELRO"), std::string::npos);
        EXPECT_TRUE(std::regex_search(readelf({"-d"}, entry.path()), std::regex(R"(\(FLAGS\)\s+.*BIND_NOW)")));
        EXPECT_NE(readelf({"-d"}, entry.path()).find("[libc.so.6]"), std::string::npos) << "not linked against libc";
        const std::string imported = readelf({"--dyn-syms"}, entry.path());
        EXPECT_NE(imported.find("__stack_chk_fail"), std::string::npos);
        if (name == "OrluneHID") {
            EXPECT_TRUE(std::regex_search(imported, std::regex(R"(__[a-z_]+_chk@)"))) << "not fortified";
        }
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"OrluneHID", "libOrluneCapture.so", "libOrluneWindows.so"}));

    // Nothing else in it; it names the package's version and the build ids.
    std::set<std::string> debug_files;
    for (const auto& entry : fs::recursive_directory_iterator(symbols))
        if (entry.is_regular_file()) debug_files.insert(entry.path().filename().stem().string());
    std::set<std::string> expected;
    for (const std::string& id : ids) expected.insert(id.substr(2));
    EXPECT_EQ(debug_files, expected);
    const std::string version = Version(package);
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Package", "orlune-hid-dbgsym"}, {"Depends", "orlune-hid (= " + version + ")"}}) {
        ASSERT_EQ(Run({"dpkg-deb", "-f", ddeb.string(), field}, "field", env), 0) << ReadText(Log("field"));
        EXPECT_EQ(ReadText(Log("field")), value + "\n");
    }
    ASSERT_EQ(Run({"dpkg-deb", "-f", ddeb.string(), "Build-Ids"}, "field", env), 0);
    std::istringstream listed(ReadText(Log("field")));
    EXPECT_EQ(std::set<std::string>(std::istream_iterator<std::string>(listed), {}), ids);
}

// lintian (where it is installed: scripts/setup --tests) finds no error nor warning, in the package
// or in its debug symbols' package, but those that the package's overrides explain; pedantic and
// informational tags are looked at by hand.
TEST_F(Package, LintianFindsNoErrorNorWarning) {
    if (Run({"sh", "-c", "command -v lintian"}, "which", env) != 0) GTEST_SKIP() << "no lintian here";
    const int code = Run({"lintian", "--pedantic", "--allow-root", "--fail-on", "none", "--tag-display-limit", "0",
                          package.string(), (package.parent_path() / "orlune-hid-dbgsym.ddeb").string()},
                         "lintian", env);
    EXPECT_EQ(code, 0) << ReadText(Log("lintian"));
    std::vector<std::string> found;
    std::istringstream lines(ReadText(Log("lintian")));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("E: ") || line.starts_with("W: ")) found.push_back(line);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// pkexec's prompt for the helper comes from the package's polkit action: a document that GLib
// reads, whose action names the installed program and asks an administrator in every session.
TEST_F(Package, ItsPolkitActionNamesTheInstalledProgram) {
    const std::filesystem::path unpacked = root.path() / "unpacked";
    ASSERT_NO_FATAL_FAILURE(Unpack(unpacked));
    const std::string text = ReadText(unpacked / SystemFiles()[4]);
    struct Read {
        std::vector<std::string> path;  // the elements open, outermost first
        std::map<std::string, std::string> values;  // "action/defaults/allow_any" -> "auth_admin"
        std::string key;  // the annotate element's open key
        int actions = 0;
    } read;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                              gpointer data, GError**) {
        auto* r = static_cast<Read*>(data);
        r->path.push_back(name);
        r->key.clear();
        for (; *names; ++names, ++values) {
            if (std::string(name) == "annotate" && std::string(*names) == "key") r->key = *values;
            if (std::string(name) == "action" && std::string(*names) == "id") r->values["action id"] = *values;
        }
        if (std::string(name) == "action") ++r->actions;
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
        static_cast<Read*>(data)->path.pop_back();
    };
    parser.text = [](GMarkupParseContext*, const gchar* text, gsize size, gpointer data, GError**) {
        auto* r = static_cast<Read*>(data);
        if (r->path.size() < 2) return;
        std::string at;
        for (size_t i = 1; i < r->path.size(); ++i) at += (i > 1 ? "/" : "") + r->path[i];
        if (!r->key.empty()) at += "[" + r->key + "]";
        r->values[at] += std::string(text, size);
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &read, nullptr);
    GError* error = nullptr;
    const bool parsed = g_markup_parse_context_parse(context, text.data(), text.size(), &error) &&
                        g_markup_parse_context_end_parse(context, &error);
    EXPECT_TRUE(parsed) << (error ? error->message : "") << "\n" << text;
    g_clear_error(&error);
    g_markup_parse_context_free(context);
    EXPECT_EQ(read.actions, 1);
    EXPECT_EQ(read.values["action/annotate[org.freedesktop.policykit.exec.path]"], "/opt/OrluneHID/OrluneHID");
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
        EXPECT_EQ(read.values[std::string("action/defaults/") + who], "auth_admin") << who;
    EXPECT_NE(read.values["action/message"].find("Orlune"), std::string::npos) << read.values["action/message"];
    EXPECT_TRUE(std::filesystem::is_regular_file(unpacked / "opt/OrluneHID/OrluneHID"));
}

// Where no udev runs and nothing else keeps /opt (a bare chroot: the system's programs, no /run,
// no /opt), the maintainer scripts succeed, and the removal leaves /opt in place: dpkg takes away
// each folder of the package that no other package lists once it is empty, which on the machine
// the install test cannot show, /opt being a mount point there.
TEST_F(Package, ItsMaintainerScriptsSucceedWithoutUdevAndKeepOpt) {
    namespace fs = std::filesystem;
    const fs::path control = root.path() / "control", bare = root.path() / "bare";
    ASSERT_EQ(Run({"dpkg-deb", "-e", package.string(), control.string()}, "control", env), 0)
        << ReadText(Log("control"));
    fs::create_directories(bare / "scripts");
    for (const char* folder : {"usr", "dev"}) fs::create_directory(bare / folder);
    for (const char* script : {"postinst", "postrm"}) fs::copy_file(control / script, bare / "scripts" / script);
    // The system's programs, read-only, with / and /usr merged or not, and its devices.
    const std::string script =
        "set -e; mount -o bind,ro /usr \"$0/usr\"; mount --rbind /dev \"$0/dev\"; for d in bin sbin lib lib64; do if [ -L \"/$d\" ]; then "
        "ln -s \"$(readlink \"/$d\")\" \"$0/$d\"; elif [ -d \"/$d\" ]; then mkdir \"$0/$d\"; "
        "mount -o bind,ro \"/$d\" \"$0/$d\"; fi; done; exec chroot \"$0\" /bin/sh -c "
        "'/scripts/postinst configure && /scripts/postrm remove'";
    testsupport::Environment e = env;
    e["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    ASSERT_EQ(Run({"setpriv", "--pdeathsig", "KILL", "unshare", "-m", "--propagation", "private", "sh", "-c", script,
                   bare.string()},
                  "scripts", e),
              0)
        << ReadText(Log("scripts"));
    struct stat st {};
    ASSERT_EQ(::lstat((bare / "opt").c_str(), &st), 0) << ReadText(Log("scripts"));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
