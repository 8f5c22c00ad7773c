// The desktop thread with a real display: message boxes and file choosers block their
// callers until answered, from any thread, and never hold up the end of the program.
#include "platform/desktop.h"
#include "platform/image_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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
