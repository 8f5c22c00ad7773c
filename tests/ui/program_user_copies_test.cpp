// A user's own copies of the program: where their files go and which desktop entries name them
// (tests/support/program_fixture.h).
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/session.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::ProgramAsUser;

// A copy given a file capability runs in the C library's secure mode, as a set-user-ID one
// does: it starts once, with the environment it was given, and draws.
TEST_F(ProgramAsUser, ACopyWithAFileCapabilityStartsOnceAndDraws) {
    ASSERT_NO_FATAL_FAILURE(KeepTheGlDriverInTheCopy());
    ChildProcess setcap;
    ASSERT_TRUE(setcap.Start({"setcap", "cap_net_bind_service+ep", (app / "OrluneHID").string()}, env,
                             root.path() / "cwd", root.path() / "setcap.out"));
    const auto set = setcap.Wait(30s);
    ASSERT_TRUE(set && *set == 0) << ReadText(root.path() / "setcap.out");
    auto first = StartAsUser({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    // The capability took effect (bit 10), and the process is the one that was started.
    const std::string status = ReadText("/proc/" + std::to_string(first->pid()) + "/status");
    EXPECT_NE(status.find("CapEff:\t0000000000000400"), std::string::npos) << status;
    EXPECT_EQ(EnvironmentOf(first->pid()), Given(false));
    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// A copy of the program in a folder that its user may change is one the root helper refuses to
// name for every user's login: the program writes the user's own entry, asks nobody for a
// password, and runs on as its user.
TEST_F(ProgramAsUser, AUsersOwnCopyGetsTheUsersEntryAndAsksNobody) {
    const auto Logged = [&](const std::string& line) {
        return testsupport::WaitFor(
            [&] { return ReadText(app / "utility.log").find(line) != std::string::npos; }, 30s);
    };
    const std::filesystem::path user_entry = root.path() / "config/autostart/OrluneHID.desktop";
    pkexec.Answer("exec \"$@\"");
    auto first = StartAsUser({}, "first", BelowClosedFolders());
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    EXPECT_TRUE(Logged("Created the autostart entry of this user, " + user_entry.string() + " (not for all users: " +
                       app.string() + " belongs to user 65534)"))
        << ReadText(app / "utility.log");
    const std::string text = ReadText(user_entry);
    EXPECT_EQ(testsupport::Count(text, "\nExec="), 1) << text;
    EXPECT_NE(text.find("\nExec=" + platform::DesktopExecLine(app / "OrluneHID", "-startupLaunch") + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=" + (app / "OrluneHID").string() + "\n"), std::string::npos) << text;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(user_entry.c_str());
    EXPECT_NE(info, nullptr) << "GLib does not load " << text;
    if (info) g_object_unref(info);
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    EXPECT_FALSE(std::filesystem::exists(Entry()));
    EXPECT_TRUE(first->Running());
    // Everything this instance made is the user's.
    EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(app / "orlune_settings.json"); }, 30s));
    for (const std::filesystem::path& p : {app / "orlune_settings.json", app / "utility.log", Socket(), user_entry})
        EXPECT_EQ(Owner(p), kNobody) << p;
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");

    // With the entry in any folder that a desktop starts entries from, nothing is written and
    // nobody is asked: here the second folder of the list, as where the root helper writes is
    // not the first.
    std::filesystem::remove(user_entry);
    testsupport::WriteText(Entry(), "[Desktop Entry]\nType=Application\nName=OrluneHID\n");
    env["XDG_CONFIG_DIRS"] = (root.path() / "xdg-first").string() + ":" + (root.path() / "etc-xdg").string();
    auto third = StartAsUser({"-startupLaunch"}, "third", BelowClosedFolders());
    ASSERT_TRUE(WaitUntilServing(*third)) << ReadText(root.path() / "third.out");
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*third, "third");
    EXPECT_FALSE(pkexec.Started());
    EXPECT_FALSE(std::filesystem::exists(user_entry));
}

// A copy that someone else could change, or put at its path once it is gone, run by the user:
// it runs, but no entry of the user's desktop names it (the login, a voet: link, the
// notifications' sender would run that other user's file as this user), and one line of the log
// says why: another user's copy, and the user's own 0700 copy in a sticky folder open to all,
// as /tmp is (a clean-up of old files removes it, and anyone may make that path first).
TEST_F(ProgramAsUser, ACopyAnotherUserCouldChangeRunsWithoutAnyEntry) {
    namespace fs = std::filesystem;
    const fs::path shared = root.path() / "shared", own = shared / "app";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const struct {
        const char* name;
        std::function<void()> make;
        fs::path copy;
        std::string why;
        fs::path log;  // a copy of the user's own keeps its files beside itself
    } cases[] = {
        {"another user's copy", [&] { ASSERT_EQ(::chown(app.c_str(), 1234, 1234), 0); }, app,
         app.string() + " belongs to user 1234", root.path() / "state/OrluneHID/utility.log"},
        {"the user's own copy in a sticky folder open to all",
         [&] {
             fs::rename(app, own);
             ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
             fs::permissions(own, fs::perms::owner_all);
         },
         own, "group or others may write " + shared.string(), own / "utility.log"},
    };
    pkexec.Answer("exec \"$@\"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.make());
        app = c.copy;
        const std::string name = c.copy == own ? "own" : "other";
        auto first = StartAsUser({}, name);
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / (name + ".out"));
        const std::string said =
            "No desktop entry names this program (URL scheme, notifications, autostart): "
            "another user could change this copy (" +
            c.why + ")";
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return ReadText(c.log).find("Updated window scale") != std::string::npos; }, kStartTime))
            << ReadText(c.log);
        EXPECT_EQ(testsupport::Count(ReadText(c.log), said), 1) << ReadText(c.log);
        for (const char* other : {"Autostart entry", "autostart entry of this user",
                                  "Notifications are not shown", "is not registered"})
            EXPECT_EQ(ReadText(c.log).find(other), std::string::npos) << other << "\n" << ReadText(c.log);
        EXPECT_TRUE(first->Running());
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, name);
        for (const fs::path& entry : {root.path() / "config/autostart/OrluneHID.desktop",
                                      root.path() / "data/applications/orlune-voet.desktop",
                                      root.path() / "data/applications/com.vantorell.OrluneUtility.desktop",
                                      root.path() / "config/mimeapps.list", Entry()})
            EXPECT_FALSE(fs::exists(entry)) << entry;
        EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
    }
}

// A copy in a folder its user owns and can write (the build folder, a copy in the home) keeps
// its files beside the executable, where its users' stored files are.
TEST_F(ProgramAsUser, AUsersOwnCopyKeepsItsFilesBesideTheExecutable) {
    auto first = StartAsUser({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(WindowDraws(x, shown.window));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    for (const char* f : {"orlune_settings.json", "imgui.ini", "utility.log", "font_atlas.cache"})
        EXPECT_TRUE(std::filesystem::is_regular_file(app / f)) << f;
    for (const char* home : {"config", "state", "cache", "data"})
        EXPECT_FALSE(std::filesystem::exists(root.path() / home / "OrluneHID")) << home;
}

// What a run with sudo leaves beside a user's copy: root's settings and layout, mode 0600, in
// the user's own folder, where a rename over them would succeed. The user's run says that the
// settings do not read, and neither file is moved or written over.
TEST_F(ProgramAsUser, FilesItCannotReadAreSaidAndLeftAsTheyAre) {
    const std::string settings = R"({"fan_speed": 55})", layout = "[Window][Debug##Default]\nPos=60,60\n";
    testsupport::WriteText(app / "orlune_settings.json", settings);
    testsupport::WriteText(app / "imgui.ini", layout);
    for (const char* f : {"orlune_settings.json", "imgui.ini"}) ASSERT_EQ(::chmod((app / f).c_str(), 0600), 0);
    testsupport::X11Probe x(session->display());
    auto first = StartAsUser({}, "first");
    const Window box = WaitForErrorBox(x, *first);
    ASSERT_NE(box, 0u) << ReadText(root.path() / "first.out");
    x.RequestClose(box);
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_EQ(ReadText(app / "orlune_settings.json"), settings);
    EXPECT_EQ(ReadText(app / "imgui.ini"), layout);
    for (const char* f : {"orlune_settings.json", "imgui.ini"}) EXPECT_EQ(Owner(app / f), 0u) << f;
    EXPECT_FALSE(std::filesystem::exists(app / "orlune_settings.json.bad"));
    const std::string log = ReadText(app / "utility.log");
    for (const char* line : {"Cannot read the settings file orlune_settings.json (Permission denied)",
                             "Cannot read the window layout imgui.ini (Permission denied)"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
}

// A user's copy whose folder was opened to all after it wrote its entries (as a copy of an
// earlier version under /tmp left it): the next start takes each entry back, and its log says
// so once. Another copy of the user's own, in a folder closed to others, then writes its own;
// the same copy, which no entry may name now, writes none.
TEST_F(ProgramAsUser, AStartOfAnotherCopyTakesBackTheEntriesOfACopyOthersCouldNowTake) {
    namespace fs = std::filesystem;
    const fs::path shared = root.path() / "shared", old = shared / "app", mine = app;
    fs::create_directory(shared);
    fs::create_directory(old);
    fs::copy_file(mine / "OrluneHID", old / "OrluneHID");
    for (const char* assets : {"fonts", "images"}) fs::copy_symlink(mine / assets, old / assets);
    ASSERT_NO_FATAL_FAILURE(GiveToUser(old));
    fs::permissions(old, fs::perms::owner_all);
    const fs::path entries[] = {root.path() / "config/autostart/OrluneHID.desktop",
                                root.path() / "data/applications/orlune-voet.desktop",
                                root.path() / "data/applications/com.vantorell.OrluneUtility.desktop"};
    const auto run = [&](const fs::path& copy, const std::string& name) {
        app = copy;
        fs::remove(copy / "utility.log");
        auto child = StartAsUser({"-startupLaunch"}, name, BelowClosedFolders());
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*child, name);
    };

    // The copy started after: another of the user's own, which writes its entries; or the same
    // copy again, which may have none now (its log says so).
    const struct {
        const char* name;
        fs::path copy;
        const char* named;
    } cases[] = {
        {"another", mine, "another copy of the program"},
        {"same", old, "this copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& entry : entries) fs::remove(entry);
        fs::permissions(shared, fs::perms(0755));
        ASSERT_NO_FATAL_FAILURE(run(old, std::string(c.name) + "-old"));
        for (const fs::path& entry : entries)
            ASSERT_NE(ReadText(entry).find("\nTryExec=" + (old / "OrluneHID").string() + "\n"), std::string::npos)
                << entry << ":\n"
                << ReadText(entry) << ReadText(old / "utility.log");

        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        ASSERT_NO_FATAL_FAILURE(run(c.copy, std::string(c.name) + "-after"));
        const std::string log = ReadText(c.copy / "utility.log");
        for (const fs::path& entry : entries) {
            const std::string text = ReadText(entry);
            EXPECT_EQ(text.find((old / "OrluneHID").string()), std::string::npos) << entry << ":\n" << text;
            if (c.copy == mine)
                EXPECT_NE(text.find("\nTryExec=" + (mine / "OrluneHID").string() + "\n"), std::string::npos)
                    << entry << ":\n"
                    << text;
            else
                EXPECT_FALSE(fs::exists(entry)) << entry;
            EXPECT_EQ(testsupport::Count(log, ", " + entry.string() + ", which named " + c.named + ", " +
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
    EXPECT_FALSE(pkexec.Started()) << "pkexec was asked";
}

}  // namespace
