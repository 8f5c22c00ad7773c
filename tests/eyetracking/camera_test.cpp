/*
 * Checks how CameraManager finds, opens, reads and restarts the eye camera against a fake capture
 * that follows a shared FakeCameraScript, and a sysfs tree of video devices built in a temp
 * folder. Each test changes fields of the script: whether opening succeeds, the size reported, the
 * frame each read returns, the pixel format, and whether opening throws. It then reads the results
 * back from the script's counters, from EyeTrackingRuntimeControl and from the log. The gate
 * lambda reads gate_open, and closing it makes initialisation and the background search wait, so a
 * test can watch the state a restart leaves behind. The last test checks the SteamVR presence rule
 * that such a gate is built from.
 */
#include "eyetracking/camera.h"

#include <gtest/gtest.h>

#include <future>

#include "core/run_state.h"
#include "eyetracking/steamvr_presence.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/fake_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace eyetracking;
using ettest::CountPrefix;
using ettest::HasLine;
using ettest::LogTexts;
using testsupport::AddVideoDevice;
using testsupport::FakeCameraScript;

// camera is declared after control and script, both of which it uses, so they are built before it
// and outlive it. The destructor's Shutdown stops a running search before the members go away.
class CameraTest : public ::testing::Test {
protected:
    CameraTest() {
        // MovingGreyFrame(n) gives a different picture for each n, so the default frames never
        // look frozen.
        script->frame = [](long n) { return testsupport::MovingGreyFrame(n); };
        AddVideoDevice(sysfs(), 0, "Integrated Webcam");
        AddVideoDevice(sysfs(), 2, "Ocivex Eye Camera");
        AddVideoDevice(sysfs(), 3, "Ocivex Eye Camera", 1);  // its metadata node
    }
    ~CameraTest() override { camera.Shutdown(); }
    std::filesystem::path sysfs() const { return work.path() / "sys"; }
    // Waits (bounded) until done() holds.
    static bool Eventually(const std::function<bool()>& done) { return testsupport::WaitFor(done); }
    // Reads n frames, returning how many succeeded.
    int Read(int n) {
        // Each ReadFrame call draws the script's next frame, so a test can line up successes and
        // failures by frame number.
        int good = 0;
        cv::Mat image;
        for (int i = 0; i < n; ++i) good += camera.ReadFrame(image) ? 1 : 0;
        return good;
    }

    ettest::WorkDir work;
    EyeTrackingRuntimeControl control;
    std::shared_ptr<FakeCameraScript> script = std::make_shared<FakeCameraScript>();
    std::atomic<bool> gate_open{true};
    // The lister reads sysfs() again on every call, so devices removed or added later in a test
    // are seen by the next search.
    CameraManager camera{control, std::make_unique<testsupport::FakeCapture>(script),
                         [this] { return platform::ListVideoDevices(sysfs()); }, [this] { return gate_open.load(); },
                         CameraTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(20)}};
};

// Indexes are compared as numbers, so 2 comes before 10. The name must contain "Ocivex" with that
// case, anywhere in it, so "x Ocivex" matches. Metadata nodes and unreadable names are skipped,
// and no match gives -1.
TEST_F(CameraTest, FindsTheFirstCaptureNodeNamedOcivex) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> tree;
        int want;
    };
    const Case cases[] = {
        {"two cameras: the first", [](auto& r) { AddVideoDevice(r, 5, "Ocivex"), AddVideoDevice(r, 7, "Ocivex 2"); }, 5},
        {"lower case only", [](auto& r) { AddVideoDevice(r, 0, "ocivex eye"); }, -1},
        {"metadata node skipped", [](auto& r) { AddVideoDevice(r, 1, "Ocivex", 1), AddVideoDevice(r, 4, "Ocivex"); }, 4},
        {"unreadable name", [](auto& r) { AddVideoDevice(r, 0, "", 0, false), AddVideoDevice(r, 1, "x Ocivex"); }, 1},
        {"no video devices at all", [](auto&) {}, -1},
        {"ten sorts after two", [](auto& r) { AddVideoDevice(r, 10, "Ocivex"), AddVideoDevice(r, 2, "Ocivex"); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        c.tree(root.path());
        // A manager of its own for each tree, with a gate that is always open, sharing the
        // fixture's control and script.
        CameraManager manager(control, std::make_unique<testsupport::FakeCapture>(script),
                              [&] { return platform::ListVideoDevices(root.path()); }, [] { return true; });
        EXPECT_EQ(manager.FindCameraIndex(), c.want);
    }
}

// A failed open sets camera_open_failed to 1. A reported 640x480 instead of 800x400 also fails,
// but sets it back to 0, and so does a failed first read. A release_calls count of 3 shows the
// capture was released after each of the three failures.
TEST_F(CameraTest, OpenFailuresAndSuccess) {
    script->opens = false;
    EXPECT_FALSE(camera.Initialize());
    EXPECT_EQ(control.camera_open_failed.load(), 1);
    EXPECT_TRUE(HasLine(LogTexts(), "CameraManager: Camera at index 2 failed to open"));

    script->opens = true;
    script->report_width = 640;
    script->report_height = 480;
    EXPECT_FALSE(camera.Initialize());
    EXPECT_EQ(control.camera_open_failed.load(), 0);
    EXPECT_TRUE(HasLine(LogTexts(), "CameraManager: Failed to set desired resolution: 800x400"));

    script->report_width = 800;
    script->report_height = 400;
    script->first_read_ok = false;
    EXPECT_FALSE(camera.Initialize());
    EXPECT_TRUE(HasLine(LogTexts(), "CameraManager: Could not read frames from camera at index: 2"));
    EXPECT_EQ(script->release_calls.load(), 3);

    script->first_read_ok = true;
    // The log is cleared here so the whole sequence of a successful start can be compared exactly.
    ResetLog();
    EXPECT_TRUE(camera.Initialize());
    EXPECT_EQ(control.camera_initialized.load(), 1);
    EXPECT_EQ(script->last_index.load(), 2);
    EXPECT_EQ(script->last_api.load(), cv::CAP_V4L2);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "CameraManager: Initializing camera...",
                              "CameraManager: Searching for Ocivex camera...",
                              "CameraManager: Will select Ocivex camera at index 2",
                              "CameraManager: Camera at index 2",
                              "CameraManager: Set resolution to: 800x400",
                              "CameraManager: Camera buffer size: 1.000000",
                              "CameraManager: Camera initialized successfully",
                          }));
    EXPECT_TRUE(camera.Initialize());
    EXPECT_EQ(LogTexts().back(), "CameraManager: Camera already initialized");
    // 4 opens means three failed attempts and one success. The call made while already initialised
    // did not open again.
    EXPECT_EQ(script->open_calls.load(), 4);
}

// YUYV and GREY cameras are read unconverted (their first channel is the grey picture), unless
// the raw frame does not come at the size asked for; other formats are converted as before.
TEST_F(CameraTest, GreyPlaneFormatsAreReadUnconverted) {
    // Packs four characters with the first in the lowest byte. "\0\0\0\0" gives 0, a format the
    // manager does not recognise.
    auto fourcc = [](const char* f) { return f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24; };
    struct Case {
        const char* format;
        bool flat;
        bool converts;
    } cases[] = {
        {"YUYV", false, false}, {"GREY", false, false}, {"YUYV", true, true}, {"MJPG", false, true}, {"\0\0\0\0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.flat ? " flat" : ""));
        camera.Shutdown();
        // Set to true before each start and read afterwards, so a false shows that the manager
        // itself turned conversion off. A flat raw frame keeps conversion on.
        script->converts = true;
        script->fourcc = fourcc(c.format);
        script->raw_is_flat = c.flat;
        ASSERT_TRUE(camera.Initialize());
        EXPECT_EQ(script->converts.load(), c.converts);
    }
    // A two-channel raw frame is handed on as it is, nothing copied: its first channel is the
    // grey picture, which CopyGrey takes pixel for pixel (also from a view into a larger frame).
    cv::Mat raw(400, 803, CV_8UC2);
    cv::RNG(5).fill(raw, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat view = raw.colRange(0, 801);
    // The view is 801 wide but keeps the 803-column row step, so the frame is not continuous in
    // memory. Equal data pointers show it was passed on without a copy.
    script->report_width = 801;
    script->frame = [view](long) { return view; };
    cv::Mat image, grey, want;
    ASSERT_TRUE(camera.ReadFrame(image));
    EXPECT_EQ(image.data, view.data);
    ASSERT_EQ(image.type(), CV_8UC2);
    CopyGrey(image, grey);
    cv::extractChannel(view, want, 0);
    ASSERT_EQ(grey.type(), CV_8UC1);
    ASSERT_EQ(grey.size(), want.size());
    EXPECT_EQ(cv::countNonZero(grey != want), 0);
}

// Both threads call Initialize at once. Both see success, and the camera is opened only once.
TEST_F(CameraTest, TwoThreadsInitializingOpenTheCameraOnce) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto attempt = std::async(std::launch::async, [&] {
        start.wait();
        return camera.Initialize();
    });
    go.set_value();
    const bool mine = camera.Initialize();
    EXPECT_TRUE(mine);
    EXPECT_TRUE(attempt.get());
    EXPECT_EQ(script->open_calls.load(), 1);
}

TEST_F(CameraTest, ReadGivesOneChannelAndFailedReadsCountInARow) {
    ASSERT_TRUE(camera.Initialize());
    // Frames 1 and 2 fail, 3 is good (the count resets), 4 and 5 fail: no restart yet.
    script->frame = [](long n) {
        return (n == 1 || n == 2 || n == 4 || n == 5) ? cv::Mat() : cv::Mat(400, 800, CV_8UC3, cv::Scalar(90, 10, 10));
    };
    cv::Mat image;
    EXPECT_TRUE(camera.ReadFrame(image));
    EXPECT_EQ(image.channels(), 1);
    EXPECT_EQ(image.at<uchar>(0, 0), 90);
    EXPECT_EQ(Read(5), 1);
    EXPECT_EQ(camera.read_failures, 2);
    EXPECT_EQ(control.camera_initialized.load(), 1);
    EXPECT_EQ(CountPrefix(LogTexts(), "CameraManager: Failed to read frame from camera"), 4);

    // The third failure in a row releases the camera and searches again.
    script->frame = [](long) { return cv::Mat(); };
    // With the gate closed, the search that the restart starts stays waiting, so
    // camera_search_running can be checked at 1.
    gate_open = false;  // keep the search waiting
    EXPECT_FALSE(camera.ReadFrame(image));
    EXPECT_EQ(camera.read_failures, 0);
    EXPECT_EQ(control.camera_initialized.load(), 0);
    EXPECT_EQ(control.camera_search_running.load(), 1);
    EXPECT_EQ(LogTexts().back(), "Could not read frames: camera disconnected. Reinitializing cameras...");
    EXPECT_FALSE(camera.ReadFrame(image));  // no camera: nothing read, nothing written
}

// All-black 8x8 frames pass all three reads, so pictures this small skip the corner check. A
// 400x800 frame whose 10x10 corner is black fails and starts a search.
TEST_F(CameraTest, BlackCornerRestartsButTinyPicturesAreNotTested) {
    ASSERT_TRUE(camera.Initialize());
    gate_open = false;
    script->frame = [](long) { return cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)); };
    EXPECT_EQ(Read(3), 3);
    script->frame = [](long) {
        cv::Mat m(400, 800, CV_8UC1, cv::Scalar(50));
        m(cv::Rect(0, 0, 10, 10)).setTo(0);
        return m;
    };
    EXPECT_EQ(Read(1), 0);
    EXPECT_TRUE(HasLine(LogTexts(), "CameraManager: Corner 10x10 pixels sum to 0. Reinitializing cameras..."));
    EXPECT_EQ(control.camera_search_running.load(), 1);
}

// Only the first channel of the corner counts (a raw YUYV frame's chroma is never 0), and one
// lit pixel anywhere in it, the last one included, keeps the camera.
TEST_F(CameraTest, OnlyAWhollyBlackCornerOfTheGreyPictureRestarts) {
    const struct Case {
        const char* name;
        int type;
        cv::Point lit;  // (-1, -1): none
        bool restarts;
    } cases[] = {
        {"grey, black", CV_8UC1, {-1, -1}, true},
        {"grey, last pixel lit", CV_8UC1, {9, 9}, false},
        {"grey, first pixel lit", CV_8UC1, {0, 0}, false},
        {"raw YUYV, black luma", CV_8UC2, {-1, -1}, true},
        {"raw YUYV, last luma lit", CV_8UC2, {9, 9}, false},
        {"16-bit grey, black", CV_16UC1, {-1, -1}, true},
        {"16-bit grey, last pixel lit", CV_16UC1, {9, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(camera.Initialize());
        const std::size_t lines = LogTexts().size();
        // For one-channel types only the 50 is used. For CV_8UC2 the second channel stays at 128
        // through the corner blackening, so only the first channel of the corner is zero.
        cv::Mat frame(400, 800, c.type, cv::Scalar(50, 128));
        frame(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(0, 128));
        if (c.lit.x >= 0) {
            // A one-pixel view into frame, so setTo writes into the frame itself.
            cv::Mat one = frame(cv::Rect(c.lit, cv::Size(1, 1)));
            one.setTo(cv::Scalar(1, 128));
        }
        script->frame = [frame](long) { return frame; };
        EXPECT_EQ(Read(1), c.restarts ? 0 : 1);
        const std::vector<std::string> log = LogTexts();
        // Only log lines written after this case started are searched, so an earlier case's
        // restart cannot count here.
        const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(lines), log.end());
        EXPECT_EQ(HasLine(after, "CameraManager: Corner 10x10 pixels sum to 0. Reinitializing cameras..."), c.restarts);
        camera.Shutdown();
    }
}

TEST_F(CameraTest, FrozenPictureRestartsAtFrame600AndCountsSurviveShutdown) {
    ASSERT_TRUE(camera.Initialize());
    const cv::Mat frozen = testsupport::MovingGreyFrame(0);
    script->frame = [&](long) { return frozen; };
    EXPECT_EQ(Read(599), 599);
    // 599 frozen frames leave duplicate_count at 4, and the 600th read then fails and restarts the
    // camera.
    EXPECT_EQ(camera.duplicate_count, 4);
    gate_open = false;
    EXPECT_EQ(Read(1), 0);
    EXPECT_EQ(LogTexts().back(), "Too many duplicate frames! Reinitializing cameras...");
    EXPECT_EQ(camera.duplicate_count, 0);

    // Reopened: the fingerprinting goes on from the counts reached before.
    camera.Shutdown();
    gate_open = true;
    ASSERT_TRUE(camera.Initialize());
    EXPECT_EQ(Read(150), 150);
    // 150 more frozen frames give frame_counter 50 and duplicate_count 1, so the counting and the
    // stored fingerprint carried over Shutdown instead of starting again.
    EXPECT_EQ(camera.frame_counter, 50);
    EXPECT_EQ(camera.duplicate_count, 1);
    EXPECT_FALSE(camera.last_fingerprint.empty());
}

// Equal pictures, equal fingerprints; one changed pixel anywhere (also in a row's tail beyond
// the whole words, and in a picture seen through a region of a larger one) gives another. Both
// forms: the portable one is what a processor without AVX2 takes.
TEST_F(CameraTest, FingerprintTellsEqualPicturesFromChangedOnes) {
    // Both implementations run the same checks. Each gives lower-case hex of at most 15
    // characters, and "0" for an empty picture.
    for (const bool vector_lanes : {false, true}) {
        SCOPED_TRACE(vector_lanes ? "vector lanes" : "portable lanes");
        auto fingerprint = [vector_lanes](const cv::Mat& picture) {
            return CameraManager::FrameFingerprint(picture, vector_lanes);
        };
        const std::string a = fingerprint(testsupport::MovingGreyFrame(1));
        EXPECT_EQ(a, fingerprint(testsupport::MovingGreyFrame(1)));
        EXPECT_NE(a, fingerprint(testsupport::MovingGreyFrame(2)));
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_LE(a.size(), 15u);
        EXPECT_EQ(fingerprint(cv::Mat()), "0");

        cv::Mat odd(37, 803, CV_8UC1, cv::Scalar(90));
        const std::string plain = fingerprint(odd);
        // (802, 36) is the very last pixel. (801, 5) lies in a row's tail, since 803 columns do
        // not fill whole words.
        for (const cv::Point at : {cv::Point(0, 0), cv::Point(400, 18), cv::Point(802, 36), cv::Point(801, 5)}) {
            cv::Mat changed = odd.clone();
            changed.at<uchar>(at) = 91;
            EXPECT_NE(fingerprint(changed), plain) << at;
        }
        cv::Mat larger(60, 900, CV_8UC1, cv::Scalar(7));
        odd.copyTo(larger(cv::Rect(50, 10, 803, 37)));
        // The region has the larger picture's row step, yet it gives the same fingerprint as the
        // continuous copy, so only the visible pixels count.
        EXPECT_EQ(fingerprint(larger(cv::Rect(50, 10, 803, 37))), plain);
    }
}

// While the gate is closed, Initialize refuses and logs why. A second StartCameraSearch while one
// runs adds nothing, and after 60 ms the search has neither opened the device nor logged any
// attempt.
TEST_F(CameraTest, ClosedGateRefusesWithoutTouchingTheDeviceAndTheSearchWaitsSilently) {
    gate_open = false;
    EXPECT_FALSE(camera.Initialize());
    EXPECT_EQ(LogTexts().back(), "CameraManager: Not locking camera resource as SteamVR is not running");
    camera.StartCameraSearch();
    camera.StartCameraSearch();  // a search runs: nothing changes, nothing is written
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(script->open_calls.load(), 0);
    EXPECT_EQ(CountPrefix(LogTexts(), "CameraManager: Starting camera search"), 1);
    EXPECT_EQ(CountPrefix(LogTexts(), "CameraManager: Attempting"), 0);

    // SteamVR comes: the search opens the camera and ends.
    gate_open = true;
    ASSERT_TRUE(Eventually([&] { return control.camera_initialized.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return control.camera_search_running.load() == 0; }));
    EXPECT_EQ(Read(2), 2);
}

// With no tree the search keeps failing and logging. Once the camera appears, an open that throws
// is logged and the search goes on, and it succeeds as soon as opening stops throwing. Shutdown
// leaves no search running.
TEST_F(CameraTest, SearchRetriesUntilTheCameraAppearsAndSurvivesExceptions) {
    std::filesystem::remove_all(sysfs());
    script->throw_on_open = true;
    camera.StartCameraSearch();
    ASSERT_TRUE(Eventually([&] { return CountPrefix(LogTexts(), "CameraManager: Failed to find eyetracking cameras.") >= 2; }));
    AddVideoDevice(sysfs(), 1, "Ocivex Eye Camera");
    ASSERT_TRUE(Eventually(
        [&] { return HasLine(LogTexts(), "CameraManager: Exception while searching for cameras: capture backend failed"); }));
    script->throw_on_open = false;
    ASSERT_TRUE(Eventually([&] { return control.camera_initialized.load() == 1; }));
    camera.Shutdown();
    EXPECT_EQ(control.camera_search_running.load(), 0);
    EXPECT_EQ(LogTexts().back(), "CameraManager: Releasing camera resource");
}

// When not required, the gate is always open. When required with no apps, it follows vrserver
// alone. When required with at least one app, both vrserver and app must hold.
TEST(SteamVRPresenceGate, Rule) {
    struct Case {
        bool require;
        std::size_t apps;
        bool vrserver, app, open;
    };
    const Case cases[] = {
        {false, 0, false, false, true}, {false, 2, false, false, true}, {true, 0, false, true, false},
        {true, 0, true, false, true},   {true, 1, true, false, false},  {true, 1, true, true, true},
        {true, 1, false, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SteamVRPresenceGate(c.require, c.apps, c.vrserver, c.app), c.open)
            << c.require << c.apps << c.vrserver << c.app;
    UI_Run_State state;  // requires SteamVR by default; no watcher yet: closed
    EXPECT_FALSE(SteamVRPresenceGate(state, NoSteamVRWatcher{}));
    // Turning the requirement off opens the gate even with no watcher.
    state.et_require_steamvr_presence = false;
    EXPECT_TRUE(SteamVRPresenceGate(state, NoSteamVRWatcher{}));
}

}  // namespace
