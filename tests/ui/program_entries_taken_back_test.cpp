// The real program, run as another user: entries of ours that name a copy that others could now
// take are taken back at the next start of another copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "tests/support/child_process.h"
#include "tests/support/in_child.h"
#include "tests/support/machine_entries.h"
#include "tests/support/namespaced_child.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;

constexpr uid_t kNobody = 65534;

// A copy of the program in folder, the user's alone.
void MakeUsersCopy(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(ORLUNE_EXECUTABLE, folder / "OrluneHID");
    fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "fonts", folder / "fonts");
    fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", folder / "images");
    ASSERT_EQ(::lchown(folder.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::directory_iterator(folder))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    fs::permissions(folder, fs::perms::owner_all);
}

// A user's copy whose folder was opened to all after it wrote its entries (as a copy of an
// earlier version under /tmp left it): the next start takes each entry back, and its log says
// so once. Another copy of the user's own, in a folder closed to others, then writes its own;
// the same copy, which no entry may name now, writes none.
TEST(ProgramEntriesTakenBack, AStartOfAnotherCopyTakesBackTheEntriesOfACopyOthersCouldNowTake) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the program as another user needs root";
    if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
    testsupport::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path runtime = root.path() / "run";
    for (const char* d : {"home", "data", "config", "state", "cache", "etc-xdg", "cwd", "run"}) {
        fs::create_directories(root.path() / d);
        ASSERT_EQ(::chown((root.path() / d).c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path shared = root.path() / "shared", old = shared / "app", mine = root.path() / "mine";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(MakeUsersCopy(old));
    ASSERT_NO_FATAL_FAILURE(MakeUsersCopy(mine));

    testsupport::DesktopSession session(root.path(), true, "1280x1024x24",
                                        testsupport::BusGuest{kNobody, runtime});
    ASSERT_TRUE(session.has_display() && session.has_bus());
    testsupport::Environment env = testsupport::CurrentEnvironment();
    env["XDG_DATA_HOME"] = (root.path() / "data").string();
    env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
    env["XDG_STATE_HOME"] = (root.path() / "state").string();
    env["XDG_CACHE_HOME"] = (root.path() / "cache").string();
    env["HOME"] = (root.path() / "home").string();
    env["XDG_CONFIG_DIRS"] = (root.path() / "etc-xdg").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["DISPLAY"] = session.display();
    env["DBUS_SESSION_BUS_ADDRESS"] = session.bus_address();
    env["NO_AT_BRIDGE"] = "1";
    env["PATH"] = "/usr/bin:/bin";
    env.erase("WAYLAND_DISPLAY");
    testsupport::MakeGLibWarningsFatal(env);
    testsupport::LoopbackNetwork network;
    ASSERT_TRUE(network.ok());

    // Each start as the user below folders closed to others (a tmpfs of root's over the first
    // folder of the test's path, the test's folder bound back), the display's socket kept.
    const std::string first = std::next(root.path().begin())->string();
    const bool tmp = first == "tmp" && fs::is_directory("/tmp/.X11-unix");
    const std::string script = std::string(tmp ? "exec 3</tmp/.X11-unix && " : "") +
                               "cd \"$0\" && mount -t tmpfs -o mode=0755 tmpfs '/" + first +
                               "' && mkdir -p \"$0\" && mount -c --bind . \"$0\" && " +
                               (tmp ? "mkdir -m 1777 /tmp/.X11-unix && mount -c --bind /proc/self/fd/3 "
                                      "/tmp/.X11-unix && exec 3<&- && "
                                    : "") +
                               "exec \"$@\"";
    const fs::path socket = runtime / "com_vantorell_hmd_utility.sock";
    const auto send = [&](const char* command) {
        return testsupport::InChild([&] {
                   return testsupport::BecomeUser(kNobody) &&
                                  platform::SendInstanceCommand(socket, command, std::chrono::seconds(5))
                              ? 0
                              : 1;
               }) == 0;
    };
    const auto run = [&](const fs::path& copy, const std::string& name) {
        testsupport::ChildProcess child;
        ASSERT_TRUE(child.Start(
            {"setpriv", "--pdeathsig", "KILL", "nsenter", "--net=" + network.path(), "unshare", "-m",
             "--propagation", "private", "sh", "-c", script, root.path().string(), "setpriv", "--reuid=65534",
             "--regid=65534", "--clear-groups", (copy / "OrluneHID").string(), "-startupLaunch"},
            env, root.path() / "cwd", root.path() / (name + ".out")));
        ASSERT_TRUE(testsupport::WaitFor([&] { return !child.Running() || send("ping"); }, 120s) &&
                    child.Running())
            << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(send(platform::kInstanceExit));
        const auto code = child.Wait(60s);
        ASSERT_TRUE(code.has_value());
        const std::string output = ReadText(root.path() / (name + ".out"));
        EXPECT_EQ(*code, 0) << output;
        for (const std::string& report :
             {testsupport::SanitizerReport(output), testsupport::GLibWarning(output)})
            EXPECT_EQ(report, "") << output;
    };
    const fs::path entries[] = {root.path() / "config/autostart/OrluneHID.desktop",
                                root.path() / "data/applications/orlune-voet.desktop",
                                root.path() / "data/applications/com.vantorell.OrluneUtility.desktop"};

    // The copy started after: another of the user's own, which writes its entries; or the same
    // copy again, which may have none now (its log says so).
    const struct {
        const char* name;
        fs::path copy;
        const char* named;
    } cases[] = {
        {"another copy", mine, "another copy of the program"},
        {"the same copy", old, "this copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& entry : entries) fs::remove(entry);
        fs::permissions(shared, fs::perms(0755));
        fs::remove(old / "utility.log");
        ASSERT_NO_FATAL_FAILURE(run(old, "old"));
        for (const fs::path& entry : entries)
            ASSERT_NE(ReadText(entry).find("\nTryExec=" + (old / "OrluneHID").string() + "\n"),
                      std::string::npos)
                << entry << ":\n"
                << ReadText(entry) << ReadText(old / "utility.log");

        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::remove(c.copy / "utility.log");
        ASSERT_NO_FATAL_FAILURE(run(c.copy, "after"));
        const std::string log = ReadText(c.copy / "utility.log");
        for (const fs::path& entry : entries) {
            const std::string text = ReadText(entry);
            EXPECT_EQ(text.find((old / "OrluneHID").string()), std::string::npos) << entry << ":\n" << text;
            if (c.copy == mine) {
                EXPECT_NE(text.find("\nTryExec=" + (mine / "OrluneHID").string() + "\n"), std::string::npos)
                    << entry << ":\n"
                    << text;
            } else {
                EXPECT_FALSE(fs::exists(entry)) << entry;
            }
            EXPECT_EQ(
                testsupport::Count(log, ", " + entry.string() + ", which named " + c.named + ", " +
                                            (old / "OrluneHID").string() +
                                            ", which no desktop entry may name: another user could change "
                                            "this copy (group or others may write " +
                                            shared.string() + ")\n"),
                1)
                << log;
        }
        EXPECT_EQ(ReadText(root.path() / "config/mimeapps.list").find((old / "OrluneHID").string()),
                  std::string::npos);
    }
}

}  // namespace
