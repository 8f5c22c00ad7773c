// The desktop thread with a real display: message boxes and file choosers block their
// callers until answered, from any thread, and never hold up the end of the program.
#include "platform/desktop.h"
#include "platform/image_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
// Last: X11's macros (None, Status) would clash with the names above.
#include "tests/support/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;

using Desktop = testsupport::DesktopFixture;

TEST_F(Desktop, MessageBoxBlocksItsCallerUntilClosed) {
    std::atomic<bool> returned{false};
    std::thread job([&] {
        platform::ShowMessageBox("Vantorell Orlune Utility is already running.", "Error");
        returned = true;
    });
    Window box = WaitForMapped("Error");
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);
    x->RequestClose(box);
    job.join();
    EXPECT_TRUE(returned);
}

TEST_F(Desktop, StoppingReleasesOpenDialogsAndLaterCalls) {
    std::atomic<int> returned{0};
    std::thread box([&] {
        platform::ShowMessageBox("The utility needs administrator priviledges.", "Error");
        ++returned;
    });
    EXPECT_NE(WaitForMapped("Error"), 0u);
    std::string chosen = "unset";
    std::thread chooser([&] {
        chosen = platform::ChooseFile({{"JSON files", {"*.json"}}});
        ++returned;
    });
    EXPECT_NE(WaitForMapped("Open"), 0u);
    EXPECT_EQ(returned, 0);
    platform::StopDesktop();
    box.join();
    chooser.join();
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(chosen, "");
    EXPECT_FALSE(platform::RunOnDesktop([] {}));
}

// The program's stop (its signal handler calls EndDialogs) with the desktop thread going on:
// boxes and pickers open then close as cancelled, one asked for before its turn on the desktop
// thread came (the stop landing while it is on its way) and any asked for later return at once
// without showing, and the desktop thread runs the wakes a signal handler may not.
TEST_F(Desktop, EndedDialogsCloseAndNoneAskedForLaterShows) {
    std::atomic<int> wakes{0};
    std::atomic<bool> woken_on_desktop{true};
    std::thread::id desktop_thread;
    ASSERT_TRUE(platform::RunOnDesktop([&] { desktop_thread = std::this_thread::get_id(); }));
    platform::SetDialogsEndedHandler([&] {
        if (std::this_thread::get_id() != desktop_thread) woken_on_desktop = false;
        ++wakes;
    });
    struct Resume {
        ~Resume() {
            platform::SetDialogsEndedHandler(nullptr);
            platform::ResumeDialogs();
        }
    } resume;
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    std::string folder = "unset", file = "unset";
    // Every caller is back within the bound, or the desktop's end frees them for the join.
    const auto all_return = [&](int count) {
        const bool back = testsupport::WaitFor([&] { return returned == count; });
        if (!back) platform::StopDesktop();
        for (std::thread& t : callers) t.join();
        callers.clear();
        return back;
    };

    // Open when the stop comes.
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    ASSERT_NE(WaitForMapped("Error"), 0u);
    callers.emplace_back([&] {
        folder = platform::ChooseFolder("Select the SteamVR folder");
        ++returned;
    });
    ASSERT_NE(WaitForMapped("Select the SteamVR folder"), 0u);
    platform::EndDialogs();
    EXPECT_TRUE(all_return(2));
    EXPECT_EQ(folder, "");
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 1; }));

    // On their way while the stop comes: asked for while the desktop thread is busy, their turn
    // comes after it.
    std::promise<void> busy, release;
    std::thread busy_job([&] {
        platform::RunOnDesktop([&] {
            busy.set_value();
            release.get_future().wait();
        });
    });
    busy.get_future().wait();
    platform::ResumeDialogs();
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    callers.emplace_back([&] {
        file = platform::ChooseFile({{"JSON files", {"*.json"}}});
        ++returned;
    });
    platform::EndDialogs();
    release.set_value();
    busy_job.join();
    EXPECT_TRUE(all_return(4));
    EXPECT_EQ(file, "");

    // Asked for after the stop, from another thread and from the desktop thread itself.
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        folder = platform::ChooseFolder("Select the SteamVR folder");
        ++returned;
    });
    EXPECT_TRUE(platform::RunOnDesktop([&] { platform::ShowMessageBox("Failed to read Orlune settings file.", "Error"); }));
    EXPECT_TRUE(all_return(5));
    EXPECT_TRUE(x->FindAll("Error").empty());
    EXPECT_TRUE(x->FindAll("Select the SteamVR folder").empty());
    EXPECT_TRUE(x->FindAll("Open").empty());
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 2; }));
    EXPECT_TRUE(woken_on_desktop);

    // A stop that came while no desktop thread ran is seen once one runs.
    platform::StopDesktop();
    platform::ResumeDialogs();
    platform::EndDialogs();
    platform::StartDesktop();
    EXPECT_TRUE(testsupport::WaitFor([&] { return wakes == 3; }));

    // Resumed, a box shows again and waits for its answer.
    platform::ResumeDialogs();
    callers.emplace_back([&] {
        platform::ShowMessageBox("Failed to read Orlune settings file.", "Error");
        ++returned;
    });
    const Window box = WaitForMapped("Error");
    ASSERT_NE(box, 0u);
    EXPECT_EQ(returned, 5);
    x->RequestClose(box);
    EXPECT_TRUE(all_return(6));
}

TEST_F(Desktop, WorkRunsOnTheDesktopThreadInOrder) {
    std::thread::id desktop_thread;
    std::vector<int> order;
    EXPECT_TRUE(platform::RunOnDesktop([&] { desktop_thread = std::this_thread::get_id(); }));
    EXPECT_NE(desktop_thread, std::this_thread::get_id());
    // Nested calls from the desktop thread run at once instead of waiting for themselves.
    EXPECT_TRUE(platform::RunOnDesktop([&] {
        order.push_back(1);
        platform::RunOnDesktop([&] { order.push_back(2); });
        order.push_back(3);
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RgbaImage, ReadsTheIconAndRefusesWhatIsNoPicture) {
    platform::RgbaImage icon;
    ASSERT_TRUE(platform::LoadRgbaImage(std::string(ORLUNE_ASSET_DIR) + "/images/icon.png", icon));
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    ASSERT_EQ(icon.pixels.size(), 64u * 64u * 4u);
    auto pixel = [&](int x, int y) { return std::vector<int>(icon.pixels.begin() + (y * 64 + x) * 4,
                                                             icon.pixels.begin() + (y * 64 + x) * 4 + 4); };
    EXPECT_EQ(pixel(32, 32), (std::vector<int>{102, 55, 230, 255}));  // the purple middle
    EXPECT_EQ(pixel(0, 0)[3], 0);                                      // a transparent corner

    testsupport::TempDir dir;
    testsupport::WriteText(dir.path() / "text.png", "not a picture");
    EXPECT_FALSE(platform::LoadRgbaImage(dir.file("text.png"), icon));
    EXPECT_FALSE(platform::LoadRgbaImage(dir.file("missing.png"), icon));
}

}  // namespace
