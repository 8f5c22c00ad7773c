// The real program in processes of its own, on a virtual display with a private session
// bus, with HOME, the XDG folders, the runtime folder and the working directory isolated.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/instance.h"
#include "core/json.h"
#include "platform/screenshot.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tray_host.h"
#include "tests/support/png_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;

const char* const kTitle = "Vantorell Orlune Utility";
// Sanitizer builds start slowly (the Japanese glyphs are rasterised at start).
constexpr auto kStartTime = 120s;

class Program : public testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        app = root.path() / "app";
        fs::create_directories(app);
        fs::copy_file(ORLUNE_EXECUTABLE, app / "OrluneHID");
        fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "fonts", app / "fonts");
        fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", app / "images");
        for (const char* d : {"home", "data", "config", "etc-xdg", "cwd"}) fs::create_directories(root.path() / d);
        runtime = root.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        session = std::make_unique<testsupport::DesktopSession>(root.path(), true, Screen());
        ASSERT_TRUE(session->has_display());
        ASSERT_TRUE(session->has_bus());

        env = testsupport::CurrentEnvironment();
        env["HOME"] = (root.path() / "home").string();
        env["XDG_DATA_HOME"] = (root.path() / "data").string();
        env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
        env["XDG_CONFIG_DIRS"] = (root.path() / "etc-xdg").string();
        env["XDG_RUNTIME_DIR"] = runtime.string();
        env["DISPLAY"] = session->display();
        env["DBUS_SESSION_BUS_ADDRESS"] = session->bus_address();
        env["NO_AT_BRIDGE"] = "1";
        env.erase("WAYLAND_DISPLAY");
        // The GL driver is unloaded at exit, and its leaks then have no module to be told
        // apart by; leaks of our own code are checked in-process by the other suites.
        // A copy of the suppressions beside the test's files, readable by the other user of
        // the elevation test wherever the source tree lies.
        std::string& tsan = env["TSAN_OPTIONS"];
        const size_t at = tsan.find("suppressions=");
        if (at != std::string::npos) {
            const size_t end = tsan.find(':', at);
            const std::string from = tsan.substr(at + 13, end == std::string::npos ? end : end - at - 13);
            fs::copy_file(from, root.path() / "tsan.supp", fs::copy_options::overwrite_existing);
            fs::permissions(root.path() / "tsan.supp", fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read | fs::perms::others_read);
            tsan.replace(at + 13, from.size(), (root.path() / "tsan.supp").string());
        }
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") + "detect_leaks=0";
    }

    virtual std::string Screen() const { return "1280x1024x24"; }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& name,
                                        bool with_display = true, std::vector<std::string> argv = {}) {
        auto child = std::make_unique<ChildProcess>();
        // Never outlives a test process that dies.
        if (argv.empty()) argv = {"setpriv"};
        argv.insert(argv.begin() + 1, {"--pdeathsig", "KILL"});
        argv.push_back((app / "OrluneHID").string());
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::Environment e = env;
        if (!with_display) e.erase("DISPLAY");
        EXPECT_TRUE(child->Start(argv, e, root.path() / "cwd", root.path() / (name + ".out")));
        return child;
    }

    std::filesystem::path Socket() const { return runtime / "com_vantorell_hmd_utility.sock"; }

    // The running instance answers on its socket once its start-up is through.
    bool WaitUntilServing(ChildProcess& child) {
        const auto deadline = std::chrono::steady_clock::now() + kStartTime;
        while (std::chrono::steady_clock::now() < deadline && child.Running()) {
            if (platform::SendInstanceCommand(Socket(), "ping", 1s)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    Window WaitForWindow(testsupport::X11Probe& x, bool mapped) {
        for (int i = 0; i < 300; ++i) {
            Window w = x.Find(kTitle);
            if (w && x.Mapped(w) == mapped) return w;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // A started instance serving, with its window mapped, and where that window lies.
    struct Shown {
        Window window = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };
    void WaitUntilShown(ChildProcess& child, const std::string& name, testsupport::X11Probe& x, Shown& shown) {
        ASSERT_TRUE(WaitUntilServing(child)) << ReadText(root.path() / (name + ".out"));
        ASSERT_TRUE(x.ok());
        shown.window = WaitForWindow(x, true);
        ASSERT_NE(shown.window, 0u);
        ASSERT_TRUE(x.Geometry(shown.window, shown.x, shown.y, shown.width, shown.height));
    }

    void ExpectCleanExit(ChildProcess& child, const std::string& name) {
        auto code = child.Wait(60s);
        ASSERT_TRUE(code.has_value()) << name << " did not end";
        EXPECT_EQ(*code, 0) << ReadText(root.path() / (name + ".out"));
    }

    // Whether the process's descriptor of the lock file carries O_CLOEXEC.
    bool LockIsCloseOnExec(int pid) {
        const std::filesystem::path lock = runtime / "com_vantorell_hmd_utility.lock";
        const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(entry.path(), ec) != lock) continue;
            const std::string info = ReadText("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                              entry.path().filename().string());
            const size_t at = info.find("flags:");
            if (at == std::string::npos) return false;
            return (std::stoul(info.substr(at + 6), nullptr, 8) & 02000000) != 0;  // O_CLOEXEC
        }
        return false;
    }

    testsupport::TempDir root;
    std::filesystem::path app, runtime;
    std::unique_ptr<testsupport::DesktopSession> session;
    testsupport::Environment env;
};

TEST_F(Program, OpensItsWindowHidesOnCloseAndExitsOnCommand) {
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    const Window w = shown.window;
    const int wx = shown.x, wy = shown.y, ww = shown.width, wh = shown.height;
    EXPECT_EQ(ww, 600);
    EXPECT_EQ(wh, 690);
    EXPECT_EQ(wx, 1280 / 2 - 300);  // centred on the screen
    EXPECT_EQ(wy, 1024 / 2 - 345);
    EXPECT_EQ(x.IconWidth(w), 64);

    // A screenshot for review; a few frames first so the window has drawn.
    std::this_thread::sleep_for(1s);
    const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window.png";
    std::filesystem::create_directories(shot.parent_path());
    std::string error;
    EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
    std::cout << "screenshot: " << shot.string() << std::endl;
    // The window has drawn its text: the font atlas reached the GPU.
    EXPECT_GT(x.CountBrightPixels(wx, wy, ww, wh, 200), 20);

    // The instance lock is never handed to a child process.
    EXPECT_TRUE(LockIsCloseOnExec(first->pid()));

    // Registered on the way: the voet handler and (as root) the autostart entry.
    EXPECT_NE(ReadText(root.path() / "data/applications/orlune-voet.desktop").find((app / "OrluneHID").string()),
              std::string::npos);
    if (::geteuid() == 0) {
        EXPECT_NE(ReadText(root.path() / "etc-xdg/autostart/OrluneHID.desktop").find("-startupLaunch"),
                  std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::exists(app / "utility.log"));

    x.RequestClose(w);
    EXPECT_EQ(WaitForWindow(x, false), w) << "closing hides the window";
    EXPECT_TRUE(first->Running());

    // Toggle (the tray's 2002) shows it again, then exit (2001) ends the program.
    EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceToggle, 10s));
    EXPECT_EQ(WaitForWindow(x, true), w);
    EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(Program, TrayMenuFollowsTheWindowAndItsExitEndsTheProgram) {
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    ASSERT_TRUE(tray.WaitForItem(30s));
    using Entries = std::vector<std::string>;
    auto labels = [&] {
        Entries out;
        for (const auto& [id, label] : tray.Entries()) out.push_back(label);
        return out;
    };
    EXPECT_EQ(labels(), (Entries{"Open Utility...", "Exit..."}));

    // "Open Utility..." shows the window; the entry then offers to hide it.
    ASSERT_TRUE(tray.Click(tray.Entries().at(0).first));
    testsupport::X11Probe x(session->display());
    EXPECT_NE(WaitForWindow(x, true), 0u);
    Entries now;
    for (int i = 0; i < 100 && (now = labels()) != Entries{"Hide Utility...", "Exit..."}; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(now, (Entries{"Hide Utility...", "Exit..."}));

    ASSERT_TRUE(tray.Click(tray.Entries().at(1).first));
    ExpectCleanExit(*first, "first");
}

TEST_F(Program, SecondStartBringsTheHiddenInstanceForward) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    testsupport::X11Probe x(session->display());
    Window w = x.Find(kTitle);
    ASSERT_NE(w, 0u);
    EXPECT_FALSE(x.Mapped(w));

    // The frame loop has started (its start-up logs): the instance is done with its log.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return ReadText(app / "utility.log").find("Updated window scale") != std::string::npos; }, kStartTime));
    testsupport::WriteText(app / "utility.log", "kept\n");
    auto second = Start({}, "second");
    ExpectCleanExit(*second, "second");
    EXPECT_EQ(WaitForWindow(x, true), w);
    EXPECT_TRUE(first->Running());
    // The second start never truncated the running instance's log (which goes on writing).
    EXPECT_EQ(ReadText(app / "utility.log").substr(0, 5), "kept\n");

    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

TEST_F(Program, LinkStartTakesOverWithItsToken) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    auto second = Start({"voet://login?t=tok&x=1", "-startupLaunch"}, "second");
    ExpectCleanExit(*first, "first");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    EXPECT_NE(ReadText(app / "utility.log").find("Command line arguments parsed token!"), std::string::npos);

    // The new instance now holds the lock: a further plain start brings it forward and ends.
    auto third = Start({}, "third");
    ExpectCleanExit(*third, "third");
    EXPECT_TRUE(second->Running());
    EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
}

TEST_F(Program, ElevatedAndCameraRestartStartsSkipTheCheck) {
    testsupport::X11Probe x(session->display());
    for (const char* flag : {"-elevated", "-restartCamera"}) {
        SCOPED_TRACE(flag);
        auto first = Start({}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        auto second = Start({flag}, "second");
        // Both run, each with its window; the first one was not brought forward or ended.
        size_t windows = 0;
        for (int i = 0; i < 1200 && (windows = x.FindAll(kTitle).size()) < 2 && second->Running(); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(windows, 2u) << ReadText(root.path() / "second.out");
        EXPECT_TRUE(first->Running());
        first->Signal(SIGTERM);
        second->Signal(SIGTERM);
        ExpectCleanExit(*first, "first");
        ExpectCleanExit(*second, "second");
    }
}

// Without root rights and without the autostart entry, a first start hands over to an
// elevated start through pkexec (here a fake one that records its arguments) and ends.
TEST_F(Program, FirstStartWithoutRightsRelaunchesElevatedAndEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the program as another user needs root";
    namespace fs = std::filesystem;
    const uid_t nobody = 65534;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* d : {"app", "home", "data", "config", "etc-xdg", "cwd", "run"})
        ASSERT_EQ(::chown((root.path() / d).c_str(), nobody, nobody), 0);
    const fs::path record = runtime / "pkexec-args";
    testsupport::WriteText(root.path() / "bin/pkexec", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                                          record.string() + "\n");
    fs::permissions(root.path() / "bin/pkexec", fs::perms::all);
    fs::permissions(root.path() / "bin", fs::perms::all);
    env["PATH"] = (root.path() / "bin").string() + ":/usr/bin:/bin";

    auto first = Start({}, "first", true, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ExpectCleanExit(*first, "first");
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    const std::string args = ReadText(record);
    EXPECT_EQ(args.rfind("/usr/bin/env\n", 0), 0u) << args;
    EXPECT_NE(args.find("\nDISPLAY=" + session->display() + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + (app / "OrluneHID").string() + "\n-elevated\n"), std::string::npos) << args;
    EXPECT_FALSE(fs::exists(root.path() / "etc-xdg/autostart/OrluneHID.desktop"));

    // A camera restart without rights first says so (its box blocks the start-up until
    // closed), then goes on as a normal start.
    fs::remove(record);
    testsupport::X11Probe x(session->display());
    auto restart = Start({"-restartCamera"}, "restart", true, {"setpriv", "--reuid=65534", "--regid=65534",
                                                               "--clear-groups"});
    Window box = 0;
    for (int i = 0; i < 1200 && !box && restart->Running(); ++i) {
        for (Window w : x.FindAll("Error"))
            if (x.Mapped(w)) box = w;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(box, 0u) << ReadText(root.path() / "restart.out");
    ASSERT_NE(x.Find(kTitle), 0u);
    EXPECT_EQ(x.TransientFor(box), x.Find(kTitle)) << "the main window owns the box";
    EXPECT_FALSE(fs::exists(record));
    x.RequestClose(box);
    ExpectCleanExit(*restart, "restart");
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(ReadText(record).find("-elevated"), std::string::npos);
}

TEST_F(Program, LockHeldWithoutAnswerSaysAlreadyRunning) {
    platform::InstanceLock holder(runtime / "com_vantorell_hmd_utility.lock");
    ASSERT_TRUE(holder.TryAcquire());
    // No display: the message goes to standard error instead of a dialog.
    auto second = Start({}, "second", false);
    ExpectCleanExit(*second, "second");
    EXPECT_NE(ReadText(root.path() / "second.out").find("Error: Vantorell Orlune Utility is already running."),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(app / "utility.log"));

    // A link start finds no one to hand over to and ends as well.
    auto linked = Start({"voet://login?t=x"}, "linked", false);
    ExpectCleanExit(*linked, "linked");
}

TEST_F(Program, KilledHolderReleasesTheLock) {
    auto first = Start({"-startupLaunch"}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    first->Signal(SIGKILL);
    first->Wait(10s);
    auto second = Start({"-startupLaunch"}, "second");
    ASSERT_TRUE(WaitUntilServing(*second)) << ReadText(root.path() / "second.out");
    platform::InstanceLock probe(runtime / "com_vantorell_hmd_utility.lock");
    EXPECT_FALSE(probe.TryAcquire());
    second->Signal(SIGTERM);
    ExpectCleanExit(*second, "second");
}

TEST_F(Program, WithoutADisplayItEndsAtOnce) {
    auto only = Start({}, "only", false);
    ExpectCleanExit(*only, "only");
    EXPECT_TRUE(std::filesystem::exists(app / "utility.log"));
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

// The frame loop in the real program: with no headset it draws the awaiting text in red. The
// picture is kept in the build folder's artifacts.
TEST_F(Program, FrameLoopDrawsTheAwaitingPageWithoutAHeadset) {
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));

    const std::filesystem::path shot = std::filesystem::path(ORLUNE_ARTIFACT_DIR) / "main-window-no-headset.png";
    std::filesystem::create_directories(shot.parent_path());
    int red = 0;
    for (int attempt = 0; attempt < 50 && red < 50; ++attempt) {
        std::this_thread::sleep_for(200ms);
        std::string error;
        ASSERT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
        testsupport::RgbaPicture picture;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        red = 0;
        for (int j = shown.y; j < shown.y + shown.height; ++j) {
            for (int i = shown.x; i < shown.x + shown.width; ++i) {
                const std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(j) * picture.width + i) * 4];
                if (p[0] > 180 && p[1] < 60 && p[2] < 60) ++red;
            }
        }
    }
    EXPECT_GE(red, 50) << "the awaiting text is drawn in red";
    // Start-up ran before the first pass: the defaults were written and the scale logged.
    EXPECT_TRUE(std::filesystem::is_regular_file(app / "orlune_settings.json"));
    EXPECT_NE(ReadText(app / "utility.log").find("Updated window scale: 1 x 1"), std::string::npos);
    std::cout << "screenshot: " << shot.string() << std::endl;
    EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// A user with SteamVR in its default folder: the program finds it valid, registers nothing on
// its own (the add-on waits for the user's OK), asks vrpathreg for SteamVR's configuration
// folder and keeps it in its settings file.
TEST_F(Program, FindsSteamVRInTheDefaultFolderAndLearnsItsConfigurationFolder) {
    const std::filesystem::path steam = root.path() / "home" / ".local" / "share" / "Steam";
    testsupport::FakeSteamVR steamvr(steam / "steamapps" / "common" / "SteamVR", steam / "config");
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"motionSmoothing": true}})");
    auto first = Start({}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    std::string saved;
    const bool learnt = testsupport::WaitFor(
        [&] {
            std::string error;
            saved = Json::parse(ReadText(app / "orlune_settings.json"), error)["steam_config_path"].string_value();
            return !saved.empty();
        },
        kStartTime);
    EXPECT_TRUE(learnt);
    EXPECT_EQ(saved, steamvr.Config().string());
    // Wait for the round's driver checks too, then look at every call the tool got.
    testsupport::WaitFor([&] { return steamvr.Calls("vrpathreg").size() >= 3; }, 30s);
    const auto calls = steamvr.Calls("vrpathreg");
    EXPECT_GE(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.args, std::vector<std::string>{"show"});
    EXPECT_TRUE(steamvr.Registered().empty());
    EXPECT_TRUE(steamvr.Calls("vrcmd").empty());
    EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// Content scales from the X resources: the window and its fonts follow them, and at 2 the
// Japanese glyphs still fit the GPU's texture (the window never draws blank).
class ProgramScaled : public Program {
protected:
    std::string Screen() const override { return "2560x1600x24"; }
};

TEST_F(ProgramScaled, WindowAndFontsFollowTheContentScale) {
    struct Case {
        const char* dpi;
        int width, height;
    };
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    for (Case c : {Case{"144", 900, 1035}, Case{"192", 1200, 1380}, Case{"384", 1200, 1380}}) {
        SCOPED_TRACE(c.dpi);
        x.SetResources(std::string("Xft.dpi:\t") + c.dpi + "\n");
        auto first = Start({}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        Window w = WaitForWindow(x, true);
        ASSERT_NE(w, 0u);
        int wx = 0, wy = 0, ww = 0, wh = 0;
        ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
        EXPECT_EQ(ww, c.width);
        EXPECT_EQ(wh, c.height);
        EXPECT_EQ(wx, 2560 / 2 - c.width / 2);
        std::this_thread::sleep_for(1s);
        EXPECT_GT(x.CountBrightPixels(wx, wy, ww, wh, 200), 40);
        if (std::string(c.dpi) == "192") {
            const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window-scale2.png";
            std::filesystem::create_directories(shot.parent_path());
            EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot));
            std::cout << "screenshot: " << shot.string() << std::endl;
        }
        EXPECT_TRUE(platform::SendInstanceCommand(Socket(), platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, "first");
    }
}

}  // namespace
