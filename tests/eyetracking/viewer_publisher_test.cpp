#include "eyetracking/viewer_publisher.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/ui_shared.h"
#include "platform/desktop_windows.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace {

using namespace eyetracking;
using namespace std::chrono_literals;

int Count(const cv::Mat& image, const cv::Rect& area, int grey) {
    int n = 0;
    const cv::Mat part = image(area & cv::Rect(0, 0, image.cols, image.rows));
    for (int r = 0; r < part.rows; ++r)
        for (int c = 0; c < part.cols; ++c) n += part.at<uchar>(r, c) == grey ? 1 : 0;
    return n;
}

TEST(ViewerDrawing, MarkerAndLabelAtTheSamplePointFromTheBottomLeft) {
    struct Case {
        float scale;
        int size, cx, cy, radius, label_x;
    };
    for (const Case& c : {Case{1.0f, 400, 100, 100, 5, 110}, Case{1.5f, 600, 150, 150, 7, 165}}) {
        cv::Mat image(c.size, c.size, CV_8UC1, cv::Scalar(0));
        ViewerPublisher::DrawPoint(image, 0.25f, 0.75f, 100, "Raw", 0, 0, c.scale);
        EXPECT_EQ(image.at<uchar>(c.cy, c.cx), 100) << c.scale;
        EXPECT_EQ(image.at<uchar>(c.cy, c.cx + c.radius), 100) << c.scale;
        EXPECT_EQ(image.at<uchar>(c.cy, c.cx + c.radius + 1), 0) << c.scale;
        EXPECT_EQ(image.at<uchar>(c.cy + c.radius + 1, c.cx), 0) << c.scale;
        // The label's text begins at label_x and sits on the marker's row.
        EXPECT_EQ(Count(image, {c.cx + c.radius + 1, c.cy - 20, c.label_x - c.cx - c.radius - 2, 20}, 100), 0)
            << c.scale;
        EXPECT_GT(Count(image, {c.label_x, c.cy - 20, 200, 21}, 100), 20) << c.scale;
        EXPECT_EQ(Count(image, {c.label_x, c.cy + 12, 200, 20}, 100), 0) << c.scale;  // below the brackets
    }
}

TEST(ViewerDrawing, GridLinesOnTheQuartersWithLabels) {
    cv::Mat image(400, 400, CV_8UC1, cv::Scalar(0));
    ViewerPublisher::DrawGrid(image, 1.0f);
    for (int x : {0, 100, 200, 300}) EXPECT_EQ(image.at<uchar>(350, x), 128) << x;
    for (int y : {0, 100, 200, 300}) EXPECT_EQ(image.at<uchar>(y, 350), 128) << y;
    EXPECT_EQ(image.at<uchar>(350, 150), 0);
    EXPECT_GT(Count(image, {105, 5, 30, 16}, 255), 10);  // "0.2" beside the second line
}

class ViewerOutputTest : public ::testing::Test {
  protected:
    ViewerOutputTest() {
        ui_shared.ui_scale = 1.0f;
        viewer.show = [this](const std::string& window, const cv::Mat& image) {
            shown[window].push_back(image);
        };
    }
    static EyeTrackingData Sample(bool with_right = true) {
        EyeTrackingData s;
        s.left_x = 0.25f;
        s.left_y = 0.75f;
        s.left_image = cv::Mat(400, 400, CV_8UC1, cv::Scalar(0));
        s.left_image.colRange(0, 10).setTo(50);  // marks the left edge, to see the mirror
        if (with_right) s.right_image = s.left_image.clone();
        return s;
    }

    ViewerPublisher viewer;
    std::map<std::string, std::vector<cv::Mat>> shown;
};

TEST_F(ViewerOutputTest, DrawsFromTheTenthSampleMirroredWithBothMarkers) {
    EyeTrackingConfig config;
    config.smoothing_enabled = false;
    viewer.Apply(config, FrustumData{});
    for (int i = 0; i < 9; ++i) viewer.publisher()->Push(Sample());
    EXPECT_TRUE(shown.empty());
    viewer.publisher()->Push(Sample());
    ASSERT_EQ(shown[kLeftEyeWindow].size(), 1u);
    ASSERT_EQ(shown[kRightEyeWindow].size(), 1u);
    const cv::Mat& left = shown[kLeftEyeWindow][0];
    EXPECT_EQ(left.at<uchar>(390, 395), 50);   // the left edge is now on the right
    EXPECT_EQ(left.at<uchar>(390, 100), 128);  // grid line over the plain picture
    // Smoothing off: the "Filtered" marker lies over the "Raw" one.
    EXPECT_EQ(left.at<uchar>(100, 100), 255);

    ui_shared.ui_scale = 1.5f;
    viewer.publisher()->Push(Sample(false));
    EXPECT_EQ(shown[kLeftEyeWindow].back().size(), cv::Size(600, 600));
    EXPECT_EQ(shown[kRightEyeWindow].size(), 1u);  // no right picture: that window is left alone
}

// A run of the runtime on a thread of its own: the viewer shows both windows, then closes them.
void ShowAndClose(const std::string& display) {
    ViewerPublisher viewer;
    for (int i = 0; i < 12; ++i) {
        EyeTrackingData s;
        s.left_image = cv::Mat(400, 400, CV_8UC1, cv::Scalar(i * 10));
        s.right_image = s.left_image.clone();
        viewer.publisher()->Push(s);
    }
    auto on_screen = [](const char* title) {
        for (const auto& w : platform::ListDesktopWindows())
            if (w.title == title && w.visible) return true;
        return false;
    };
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return on_screen(kLeftEyeWindow) && on_screen(kRightEyeWindow); }, 10s))
        << display;
    EXPECT_TRUE(ViewerHost::Instance().Visible(kLeftEyeWindow));
    viewer.CloseWindows();
    EXPECT_FALSE(ViewerHost::Instance().Visible(kLeftEyeWindow));
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return !on_screen(kLeftEyeWindow) && !on_screen(kRightEyeWindow); }, 10s));
    viewer.CloseWindows();  // nothing open: nothing happens
}

// The host's thread lives as long as the process, so while no window is open it must sleep
// until there is work, not wake up on a timer.
TEST(ViewerHostTest, SleepsWhileNoWindowIsOpen) {
    testsupport::ScopedEnv env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    ettest::WorkDir work;
    ViewerHost& host = ViewerHost::Instance();
    ASSERT_TRUE(host.available());
    host.CloseWindows({kLeftEyeWindow, kRightEyeWindow});  // started, and never showed a window
    const std::uint64_t passes = host.passes();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.passes(), passes);
    host.Shutdown();
}

// The window library sets the process's locale from the environment when it starts; numbers
// the program writes afterwards must still read "0.5".
TEST(ViewerHostTest, TheProgramsLocaleSurvivesTheWindowLibrarysStart) {
    if (locale_t de = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) {
        ::freelocale(de);
    } else {
        GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup makes it)";
    }
    testsupport::ScopedEnv env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    env.Set("LC_ALL", "de_DE.UTF-8");
    ettest::WorkDir work;
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ViewerHost& host = ViewerHost::Instance();
    ASSERT_TRUE(host.available());
    host.Show(kLeftEyeWindow, cv::Mat(40, 40, CV_8UC1, cv::Scalar(90)));
    ASSERT_TRUE(testsupport::WaitFor([&] { return host.Visible(kLeftEyeWindow); }, 10s));
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);

    UI_Run_State state;
    state.settings_file = (work.path() / "orlune_settings.json").string();
    state.color_r = 0.5f;
    ASSERT_TRUE(SaveSettings(state));
    const std::string text = testsupport::ReadText(state.settings_file);
    EXPECT_NE(text.find("\"color_r\": 0.5"), std::string::npos) << text;
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 0.5);
    EXPECT_STREQ(number, "0.5");
    host.CloseWindows({kLeftEyeWindow});
    host.Shutdown();
}

TEST(ViewerHostTest, OpensAndClosesTwiceFromThreadsThatHaveEnded) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no Xvfb";
    ettest::WorkDir work;
    ASSERT_TRUE(ViewerHost::Instance().available());
    for (int round = 0; round < 2; ++round) {
        auto run = std::async(std::launch::async, [&] { ShowAndClose(display.display()); });
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "round " << round << " hangs";
        run.get();
    }
    ViewerHost::Instance().Shutdown();
}

}  // namespace
