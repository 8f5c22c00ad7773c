// The program's window, its tray and its ways to end: the real program in processes of its own
// (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/instance.h"
#include "platform/screenshot.h"
#include "tests/support/drawn_pixels.h"
#include "tests/support/fake_tray_host.h"
#include "tests/support/machine_entries.h"
#include "tests/support/png_file.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::Program;

TEST_F(Program, OpensItsWindowHidesOnCloseAndExitsOnCommand) {
    if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    // Below /tmp, open to all, a copy gets no entries: as root, it runs where the folders above
    // it are closed.
    const bool closed = ::geteuid() == 0;
    auto first = Start({}, "first", true, closed ? BelowClosedFolders() : std::vector<std::string>{});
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

    // A screenshot for review, once the window has drawn its page.
    EXPECT_TRUE(testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 40; }))
        << "the window never drew its page";
    const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window.png";
    std::filesystem::create_directories(shot.parent_path());
    std::string error;
    EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
    std::cout << "screenshot: " << shot.string() << std::endl;
    // The window has drawn its text: the font atlas reached the GPU.
    EXPECT_GT(x.CountBrightPixels(wx, wy, ww, wh, 200), 20);

    // Nothing it holds, the lock and the log among them, is handed to a program it starts.
    EXPECT_EQ(KeptAcrossExec(first->pid()), std::vector<std::string>{});
    // Run as root, it is in the test's network of loopback alone.
    EXPECT_TRUE(::geteuid() != 0 || Network().Holds(first->pid()));

    // Registered on the way: the voet handler, but no autostart entry, since root's login must
    // not run a program that others may change (its fonts lead out of its folder). Below /tmp
    // (the user's run) neither.
    if (closed) {
        EXPECT_NE(ReadText(root.path() / "data/applications/orlune-voet.desktop")
                      .find((app / "OrluneHID").string()),
                  std::string::npos);
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return ReadText(LogPath()).find("Autostart entry not created: ") != std::string::npos; },
            30s))
            << ReadText(LogPath());
    } else {
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                return ReadText(LogPath()).find("No desktop entry names this program") != std::string::npos;
            },
            30s))
            << ReadText(LogPath());
        EXPECT_FALSE(std::filesystem::exists(root.path() / "data/applications/orlune-voet.desktop"));
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "config/autostart/OrluneHID.desktop"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc-xdg/autostart/OrluneHID.desktop"));
    EXPECT_TRUE(std::filesystem::exists(LogPath()));

    // The tray is in the host's hands once the host has read its item.
    ASSERT_TRUE(tray.WaitForItem(30s));
    x.RequestClose(w);
    EXPECT_EQ(WaitForWindow(x, false), w) << "closing hides the window";
    EXPECT_TRUE(first->Running());
    EXPECT_NE(ReadText(LogPath()).find("Closing the window hides it into the tray"), std::string::npos);

    // Toggle (the tray's 2002) shows it again, then exit (2001) ends the program.
    EXPECT_TRUE(Send(platform::kInstanceToggle, 10s));
    EXPECT_NE(WaitForWindow(x, true), 0u);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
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
    // The menu may be published a moment after the item.
    EXPECT_TRUE(testsupport::WaitFor([&] { return labels() == Entries{"Open Utility...", "Exit..."}; }, 10s))
        << testing::PrintToString(labels());

    // Hidden in the tray it has no window and no GL driver loaded.
    testsupport::X11Probe x(session->display());
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.Find(kTitle), 0u);
    EXPECT_FALSE(HoldsGlDriver(first->pid()));

    // "Open Utility..." makes the window, shows it and draws its page; the entry then offers to
    // hide it.
    ASSERT_TRUE(tray.Click(tray.Entries().at(0).first));
    const Window w = WaitForWindow(x, true);
    ASSERT_NE(w, 0u);
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
    EXPECT_EQ(ww, 600);
    EXPECT_EQ(wh, 690);
    EXPECT_EQ(wx, 1280 / 2 - 300);  // centred as a window made at start is
    EXPECT_EQ(wy, 1024 / 2 - 345);
    EXPECT_EQ(x.IconWidth(w), 64);
    EXPECT_TRUE(WindowDraws(x, w));
    EXPECT_TRUE(HoldsGlDriver(first->pid()));
    Entries now;
    testsupport::WaitFor([&] { return (now = labels()) == Entries{"Hide Utility...", "Exit..."}; });
    EXPECT_EQ(now, (Entries{"Hide Utility...", "Exit..."}));

    // Closed into the tray, the window idles there; "Exit..." ends the program from that rest.
    x.RequestClose(w);
    EXPECT_NE(WaitForWindow(x, false), 0u);
    EXPECT_TRUE(testsupport::WaitFor([&] { return labels() == Entries{"Open Utility...", "Exit..."}; }, 10s));
    // "Exit..." ends the program at once: it may be gone before it answers the click.
    const bool answered = tray.Click(tray.Entries().at(1).first);
    ASSERT_TRUE(answered || first->Wait(20s).has_value()) << "the click reached no program";
    // A failure bound only, for a sanitizer build on a loaded machine: the wake itself is the
    // frame loop's test.
    EXPECT_TRUE(first->Wait(20s).has_value()) << "still running 20 s after Exit...";
    ExpectCleanExit(*first, "first");
}

// Closed into the tray, the window gives back its window, GL context, renderer and with them
// the GL driver once it has stayed hidden a few seconds; shown again it is drawn as it was,
// logo and text included.
TEST_F(Program, AWindowClosedIntoTheTrayLetsGoOfTheGlDriverAndComesBackDrawn) {
    ASSERT_TRUE(platform::WarpPointer(session->display(), 0, 0));  // nothing on the page is hovered
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
    const auto picture = [&] { return x.Capture(shown.x, shown.y, shown.width, shown.height); };
    // Drawn, and settled: two looks in a row see the same page.
    std::vector<std::uint32_t> drawn;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            std::vector<std::uint32_t> now = picture();
            const bool settled = x.CountBrightPixels(shown.x, shown.y, shown.width, shown.height, 200) > 20 &&
                                 now == drawn;
            drawn = std::move(now);
            return settled;
        },
        30s));
    ASSERT_TRUE(HoldsGlDriver(first->pid()));
    ASSERT_TRUE(tray.WaitForItem(30s));

    // Twice closed and shown again; the third time the program ends while released.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        x.RequestClose(x.Find(kTitle));
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.Find(kTitle) == 0 && !HoldsGlDriver(first->pid()); }, 60s))
            << "the hidden window and the GL driver stay";
        ASSERT_TRUE(first->Running());
        if (round == 2) break;

        auto again = Start({}, "again");
        ExpectCleanExit(*again, "again");
        const Window w = WaitForWindow(x, true);
        ASSERT_NE(w, 0u);
        int wx = 0, wy = 0, ww = 0, wh = 0;
        ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
        EXPECT_EQ(wx, shown.x);
        EXPECT_EQ(wy, shown.y);
        EXPECT_EQ(ww, shown.width);
        EXPECT_EQ(wh, shown.height);
        EXPECT_EQ(x.IconWidth(w), 64);
        EXPECT_TRUE(testsupport::WaitFor([&] { return picture() == drawn; }, 30s)) << "the page as it was drawn";
    }

    first->Signal(SIGTERM);
    ExpectCleanExit(*first, "first");
}

// With no tray host a hidden window could come back only from another start: closing the window
// ends the program as "Exit..." does, and leaves nothing a next start would meet. A host
// that appears later takes the tray, and closing hides the window again.
TEST_F(Program, AWindowCloseEndsTheProgramWithoutATrayHostAndHidesItWithOne) {
    testsupport::X11Probe x(session->display());
    {
        auto first = Start({}, "first");
        Shown shown;
        ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));
        // The close alone ends it: nothing else asks it to. How fast is no matter for a test under
        // a sanitizer on a loaded machine.
        x.RequestClose(shown.window);
        ExpectCleanExit(*first, "first");
        EXPECT_FALSE(std::filesystem::exists(Socket()));
        platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
        EXPECT_TRUE(next.TryAcquire());
        EXPECT_NE(ReadText(LogPath()).find("closing the window ends the utility"), std::string::npos);
    }
    auto second = Start({}, "second");
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*second, "second", x, shown));
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    ASSERT_TRUE(tray.WaitForItem(30s));
    x.RequestClose(shown.window);
    EXPECT_EQ(WaitForWindow(x, false), shown.window);
    EXPECT_TRUE(second->Running());
    EXPECT_NE(ReadText(LogPath()).find("Closing the window hides it into the tray"), std::string::npos);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*second, "second");
}

// A closed terminal or the end of the session (SIGHUP), Ctrl+C (SIGINT) and a plain termination
// (SIGTERM) end the program as "Exit..." does: its socket goes and its lock is free.
TEST_F(Program, EachTerminationSignalEndsTheProgramInOrder) {
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto first = Start({"-startupLaunch"}, "first");
        ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
        first->Signal(signal);
        ExpectCleanExit(*first, "first");
        EXPECT_FALSE(std::filesystem::exists(Socket()));
        platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
        EXPECT_TRUE(next.TryAcquire());
    }
}

// The whole program as a user meets it with no headset attached: it starts, its frame loop
// draws the awaiting page (its text in red), and the tray menu's "Exit..." (clicked through the
// menu's D-Bus interface, as a desktop's tray does) ends it cleanly. The picture is kept in the
// build folder's artifacts.
TEST_F(Program, WithoutAHeadsetItShowsTheAwaitingPageAndExitsFromTheTray) {
    testsupport::FakeTrayHost tray(session->bus_address());
    ASSERT_TRUE(tray.owns_name());
    auto first = Start({}, "first");
    testsupport::X11Probe x(session->display());
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(WaitUntilShown(*first, "first", x, shown));

    const std::filesystem::path shot = std::filesystem::path(ORLUNE_ARTIFACT_DIR) / "main-window-no-headset.png";
    std::filesystem::create_directories(shot.parent_path());
    int red = 0;
    const auto give_up = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (red < 50 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
        std::string error;
        ASSERT_TRUE(platform::SaveScreenshot(session->display(), shot, &error)) << error;
        testsupport::RgbaPicture picture;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        red = 0;
        for (int j = shown.y; j < shown.y + shown.height; ++j) {
            for (int i = shown.x; i < shown.x + shown.width; ++i) {
                const std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(j) * picture.width + i) * 4];
                if (testsupport::IsRed(p[0], p[1], p[2])) ++red;
            }
        }
    }
    EXPECT_GE(red, 50) << "the awaiting text is drawn in red";
    // Start-up ran before the first pass: the defaults were written and the scale logged.
    EXPECT_TRUE(std::filesystem::is_regular_file(SettingsPath()));
    EXPECT_NE(ReadText(LogPath()).find("Updated window scale: 1 x 1"), std::string::npos);
    // Every line of the real log is one whole line with its time prefix.
    {
        std::ifstream in(LogPath());
        const std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d \| .*)");
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
            EXPECT_EQ(line.find(" | ", 17), std::string::npos) << "two messages on one line: " << line;
        }
        EXPECT_GT(lines, 3);
    }
    std::cout << "screenshot: " << shot.string() << std::endl;

    ASSERT_TRUE(tray.WaitForItem(30s));
    const auto entries = tray.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(1).second, "Exit...");
    // "Exit..." ends the program at once: it may be gone before it answers the click.
    const bool answered = tray.Click(entries.at(1).first);
    ASSERT_TRUE(answered || first->Wait(20s).has_value()) << "the click reached no program";
    ExpectCleanExit(*first, "first");
    // It let go of everything a next start needs.
    EXPECT_FALSE(std::filesystem::exists(Socket()));
    platform::InstanceLock next(runtime / "com_vantorell_hmd_utility.lock");
    EXPECT_TRUE(next.TryAcquire());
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
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 40; }))
            << "the window never drew its page";
        if (std::string(c.dpi) == "192") {
            const std::filesystem::path shot = std::filesystem::path(ORLUNE_TEST_OUTPUT_DIR) / "window-scale2.png";
            std::filesystem::create_directories(shot.parent_path());
            EXPECT_TRUE(platform::SaveScreenshot(session->display(), shot));
            std::cout << "screenshot: " << shot.string() << std::endl;
        }
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*first, "first");
    }
}

}  // namespace
