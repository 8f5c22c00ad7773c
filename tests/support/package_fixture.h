#pragma once
// The Debian package that the build makes, read as dpkg reads it, and installed and removed in a
// mount namespace of the test's own, where overlays stand over /etc, /usr, /opt and /var: what
// dpkg and apt change there lands in the overlays' upper folders, never on the machine.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/session.h"
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testsupport {

class Package : public ProgramAsUser {
protected:
    void SetUp() override {
        ProgramAsUser::SetUp();
        if (IsSkipped()) return;
#ifdef ORLUNE_PACKAGE
        package = ORLUNE_PACKAGE;
#else
        GTEST_SKIP() << "the plain build makes the package and tests it; this one makes none";
#endif
    }

    // Runs argv to its end with e; its exit code (-2: it did not end), its output in name.log.
    int Run(const std::vector<std::string>& argv, const std::string& name, const testsupport::Environment& e) {
        ChildProcess child;
        EXPECT_TRUE(child.Start(argv, e, root.path(), Log(name)));
        return child.Wait(300s).value_or(-2);
    }
    std::filesystem::path Log(const std::string& name) const { return root.path() / (name + ".log"); }

    // An entry of the package's data as `dpkg-deb -c` lists it: "drwxr-xr-x", "root/root" and the
    // path without its leading "./" (or trailing "/").
    struct Packed {
        std::string mode, owner, path;
    };
    std::vector<Packed> Contents(const std::filesystem::path& deb) {
        EXPECT_EQ(Run({"dpkg-deb", "-c", deb.string()}, "contents", env), 0) << ReadText(Log("contents"));
        std::vector<Packed> entries;
        std::istringstream lines(ReadText(Log("contents")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            Packed p;
            std::string size, day, time;
            fields >> p.mode >> p.owner >> size >> day >> time;
            std::getline(fields >> std::ws, p.path);
            if (p.path.rfind("./", 0) == 0) p.path.erase(0, 2);
            if (p.mode[0] == 'l') p.path.erase(p.path.find(" -> "));
            if (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
            if (!p.path.empty()) entries.push_back(p);
        }
        return entries;
    }

    // Every entry root's: folders and the program 0755, the fonts links, all else 0644.
    static void ExpectRootsWithTheirModes(const std::vector<Packed>& contents) {
        for (const Packed& p : contents) {
            SCOPED_TRACE(p.path);
            EXPECT_EQ(p.owner, "root/root");
            EXPECT_EQ(p.mode, p.mode[0] == 'd'                                 ? "drwxr-xr-x"
                              : p.path == "opt/OrluneHID/OrluneHID"            ? "-rwxr-xr-x"
                              : p.path.starts_with("opt/OrluneHID/fonts/") ? "lrwxrwxrwx"
                                                                              : "-rw-r--r--");
        }
    }

    // The system files that the package adds to the program folder, without their leading '/'.
    static std::vector<std::string> SystemFiles() {
        return {platform::AutostartEntryPath().relative_path().string(),
                "usr/share/applications/" + std::string(platform::kApplicationEntryId) + ".desktop",
                "usr/share/icons/hicolor/64x64/apps/" + std::string(platform::kMenuIconName) + ".png",
                "usr/lib/udev/rules.d/70-orlune.rules",
                "usr/share/polkit-1/actions/com.vantorell.OrluneUtility.policy",
                "usr/share/doc/orlune-hid/copyright",
                "usr/share/doc/orlune-hid/changelog.gz",
                "usr/share/lintian/overrides/orlune-hid"};
    }

    // The package's data unpacked in folder.
    void Unpack(const std::filesystem::path& folder, const std::filesystem::path& deb = {}) {
        ASSERT_EQ(Run({"dpkg-deb", "-x", (deb.empty() ? package : deb).string(), folder.string()}, "unpack", env), 0)
            << ReadText(Log("unpack"));
    }

    // A mount namespace of the test's own, held by a process that sleeps in it, where overlays
    // stand over /etc, /usr, /opt and /var: what dpkg and apt change there lands in the overlays'
    // upper folders, never on the machine. Skips where that cannot be made, or where the machine
    // holds the package's files already (an install over them compares with nothing).
    void StartOverlay() {
        namespace fs = std::filesystem;
        overlay = root.path() / "overlay";
        const std::vector<std::string> folders{"etc", "usr", "opt", "var"};
        // The folders as they are, without the mounts over parts of them (the suite's empty entry
        // folders): the overlays' lower folders, and what the upper ones are compared with.
        std::string script = "set -e; for d in \"$@\"; do mkdir -p \"$0/lower/$d\" \"$0/upper/$d\" \"$0/scratch/$d\"; "
                             "mount --bind \"/$d\" \"$0/lower/$d\"; done; for d in \"$@\"; do mount -t overlay orlune-test "
                             "-o \"lowerdir=$0/lower/$d,upperdir=$0/upper/$d,workdir=$0/scratch/$d\" \"/$d\"; done; "
                             "touch \"$0/ready\"; exec sleep infinity";
        // Its network, which every command run there joins, is the test's of loopback alone: apt
        // fetches nothing.
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "nsenter", "--net=" + Network().path(),
                                      "unshare", "-m",          "--propagation", "private", "sh", "-c", script,
                                      overlay.string()};
        argv.insert(argv.end(), folders.begin(), folders.end());
        holder = std::make_unique<ChildProcess>();
        ASSERT_TRUE(holder->Start(argv, env, root.path(), Log("overlay")));
        ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(overlay / "ready") || !holder->Running(); }, 60s));
        if (!fs::exists(overlay / "ready"))
            GTEST_SKIP() << "no overlays in a private mount namespace here: " << ReadText(Log("overlay"));
        for (const std::string& file : SystemFiles())
            if (fs::exists(Within(holder->pid(), "/" + file)))
                GTEST_SKIP() << "this machine has /" << file << " already: an install over it compares with nothing";
        if (fs::exists(Within(holder->pid(), "/opt/OrluneHID")))
            GTEST_SKIP() << "this machine has /opt/OrluneHID already: an install over it compares with nothing";

        // The maintainer scripts find the test's udevadm first; apt gives dpkg a PATH of its own
        // configuration.
        udev_bin = root.path() / "udev-bin";
        udev_calls = root.path() / "udevadm-calls";
        admin = env;
        for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PREFIX", "DESTDIR", "LD_PRELOAD"})
            admin.erase(name);
        const std::string path = udev_bin.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        admin["PATH"] = path;
        admin["DEBIAN_FRONTEND"] = "noninteractive";
        testsupport::WriteText(root.path() / "apt.conf", "DPkg::Path \"" + path + "\";\n");
        admin["APT_CONFIG"] = (root.path() / "apt.conf").string();
    }

    // The udevadm that the maintainer scripts find: its calls, one a line. `control --ping`
    // answers ping_code, as udevadm does with and without a udev daemon; a dry run's list of the
    // headset's USB devices prints headset, one device a line.
    void UdevAnswers(int ping_code, const std::string& headset = "") {
        namespace fs = std::filesystem;
        fs::remove(udev_calls);
        testsupport::WriteText(udev_bin / "udevadm",
                               "#!/bin/sh\necho \"$*\" >> '" + udev_calls.string() +
                                   "'\n[ \"$1 $2\" != 'control --ping' ] || exit " + std::to_string(ping_code) +
                                   "\n[ \"$1 $2\" != 'trigger --dry-run' ] || printf '" + headset + "'\n");
        fs::permissions(udev_bin / "udevadm", fs::perms::owner_all);
    }

    std::vector<std::string> InNamespace(std::vector<std::string> command) const {
        command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL", "nsenter", "-t",
                                         std::to_string(holder->pid()), "-m", "-n"});
        return command;
    }
    // `make target args...` of the source tree, as root in the namespace; its exit code.
    int Make(const std::string& target, const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> make{"make", "--no-print-directory", "-C", ORLUNE_SOURCE_DIR, target};
        make.insert(make.end(), args.begin(), args.end());
        return Run(InNamespace(make), name, admin);
    }
    // dpkg's status and version of the package in the namespace: "install ok installed 1.2+3.gabc".
    std::string DpkgStatus() {
        Run(InNamespace({"dpkg-query", "-W", "-f", "${Status} ${Version}", "orlune-hid"}), "status", admin);
        return ReadText(Log("status"));
    }
    std::string Version(const std::filesystem::path& deb) {
        EXPECT_EQ(Run({"dpkg-deb", "-f", deb.string(), "Version"}, "version", env), 0) << ReadText(Log("version"));
        std::string version = ReadText(Log("version"));
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
        return version;
    }

    // The package again, as another build would make it: of version, and with line added to the
    // installed udev rules (so that its install shows), dpkg's sums of the files following; change,
    // a shell command, runs in the unpacked package first.
    std::filesystem::path Rebuilt(const std::string& version, const std::string& line, const std::string& name,
                                  const std::string& change = "true") {
        const std::filesystem::path tree = root.path() / name, deb = root.path() / (name + ".deb");
        const std::string rules = "usr/lib/udev/rules.d/70-orlune.rules";
        EXPECT_EQ(Run({"sh", "-c",
                       "set -e; dpkg-deb -R \"$0\" \"$1\"; cd \"$1\"; " + change + "; printf '%s\\n' \"$3\" >> " + rules +
                           "; sed -i \"s/^Version: .*/Version: $2/\" DEBIAN/control; sed -i \"s|^[0-9a-f]*  " + rules +
                           "\\$|$(md5sum " + rules + ")|\" DEBIAN/md5sums; cd ..; dpkg-deb --root-owner-group -b \"$1\" \"$4\"",
                       package.string(), tree.string(), version, line, deb.string()},
                      name, env),
                  0)
            << ReadText(Log(name));
        return deb;
    }

    std::filesystem::path package;
    std::unique_ptr<ChildProcess> holder;
    std::filesystem::path overlay, udev_bin, udev_calls;
    // Root's environment for apt, dpkg and make in the namespace.
    testsupport::Environment admin;
};

}  // namespace testsupport
