/*
 * Tests RunLoop from start to stop with fakes: a scripted FakeCapture supplies frames, a
 * FakeWatcher reports SteamVR and app presence, RecordingOutput stages take the place of the three
 * outputs, and a probe model's answers follow from the pixel values. The RuntimeTest constructor
 * builds a work folder with a fake video device, the model and frustum data, and wires them into
 * RuntimeEnvironment with short timings. Start hands the UI state to UpdateConfig and then runs
 * RunLoop on the runtime's thread; the destructor stops and joins that thread before it removes
 * the shared memory. The outputs record samples and the order of publishing and closing under one
 * shared mutex, while the shared-memory record is read both in this process (ValidWord) and from a
 * separate reader process.
 */
#include "eyetracking/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "core/run_state.h"
#include "platform/process.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/fake_capture.h"
#include "tests/support/onnx_model_writer.h"
#include "tests/support/wait.h"

namespace {

using namespace eyetracking;
using ettest::CountPrefix;
using ettest::HasLine;
using ettest::LogTexts;

// Both eyes get an identity projection except for a negated Z; once FrustumData has loaded it, the
// record can turn valid and the test can check the gaze directions.
const char* kMirrorZ = R"({"LeftProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]},
 "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]}})";

// An output that records what reaches it through its stage.
class RecordingOutput : public RuntimeOutput {
public:
    RecordingOutput(std::string name, std::shared_ptr<std::vector<std::string>> order, std::shared_ptr<std::mutex> mutex)
        : name_(std::move(name)), order_(std::move(order)), mutex_(std::move(mutex)) {}
    // Counts the calls and keeps what the runtime last configured; tests read these values under
    // the shared mutex.
    void Apply(const EyeTrackingConfig& config, const FrustumData& frustum) override {
        std::lock_guard lock(*mutex_);
        ++applies;
        frustum_loaded = frustum.loaded;
        smoothing = config.smoothing_intensity;
    }
    void Close() override {
        std::lock_guard lock(*mutex_);
        ++closes;
        order_->push_back("close " + name_);
        stage_.Clear();
    }
    Publisher* publisher() override { return &stage_; }

    // When set, OnData throws before it takes the lock, so the sample isn't stored and the runtime
    // sees the output fail.
    std::atomic<bool> throws{false};
    // Read under the shared mutex.
    int applies = 0, closes = 0;
    bool frustum_loaded = false;
    float smoothing = 0;
    std::vector<EyeTrackingData> samples;

private:
    void OnData(const EyeTrackingData& d) {
        if (throws) throw std::runtime_error("output broke");
        std::lock_guard lock(*mutex_);
        samples.push_back(d);
        order_->push_back(name_);
    }
    std::string name_;
    std::shared_ptr<std::vector<std::string>> order_;
    std::shared_ptr<std::mutex> mutex_;
    // The stage's callback captures this; as the last member it is destroyed first, before the
    // fields that OnData touches.
    Publisher stage_{40, 10, NewestSample, [this](const EyeTrackingData& d) { OnData(d); }, [] { return true; }};
};

// The presence flags are atomics so that tests can flip them while RunLoop polls them; starts and
// stops count the runtime's calls.
class FakeWatcher : public WatcherSeam {
public:
    bool vrserver_running() const override { return vrserver; }
    bool selected_app_running() const override { return app; }
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    std::atomic<bool> vrserver{false}, app{false};
    std::atomic<int> starts{0}, stops{0};
};

// Left half 200, right half 100, one pixel that changes so no two frames are equal.
cv::Mat TwoEyeFrame(long n, int width = 800) {
    // With width 800 each half is a 400x400 eye: the left one reads 200 and the right one 100.
    cv::Mat m(400, width, CV_8UC1, cv::Scalar(100));
    m.colRange(0, width / 2).setTo(200);
    // Pixel (399,399) is the left half's last column: frame 201 gives 1 there, frame 0 gives 0.
    m.at<uchar>(399, 399) = static_cast<uchar>(n % 200);
    return m;
}

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() {
        // These globals carry over between tests, so they are reset to start from no applied
        // config and no changes counted.
        AppliedConfig = EyeTrackingConfig{};
        config_changed = 0;
        config_report_count = 0;
        script->frame = [](long n) { return TwoEyeFrame(n); };
        testsupport::AddVideoDevice(work.path() / "sys", 0, "Ocivex Eye Camera");
        ettest::WriteModelFile("models/probe.model", onnxtest::ProbeModel());
        testsupport::WriteText("eyetracking/GazeEnroll/recorded_data/frustum_data.json", kMirrorZ);
        environment.state = &state;
        environment.watcher = &watcher;
        // Every capture built shares one script, so open_calls, release_calls and frames_served
        // add up across reopenings.
        environment.make_capture = [this] { return std::make_unique<testsupport::FakeCapture>(script); };
        environment.sysfs_root = work.path() / "sys";
        // Adding the process id keeps test processes that run side by side off each other's
        // mapping.
        environment.memmap_name = "OrluneTestRuntime." + std::to_string(::getpid());
        environment.make_outputs = [this] {
            RuntimeOutputs outputs;
            // The raw pointer is stored before ownership passes to the runtime; it stays set after
            // the runtime destroys its outputs, so tests use it only while the run lasts.
            auto make = [this](const char* name, std::atomic<RecordingOutput*>& keep) {
                auto output = std::make_unique<RecordingOutput>(name, order, mutex);
                keep.store(output.get());
                return output;
            };
            outputs.vrcft = make("vrcft", vrcft);
            outputs.vrchat = make("vrchat", vrchat);
            outputs.viewer = make("viewer", viewer);
            return outputs;
        };
        // Shortened so that waits, retries and idle sleeps take milliseconds rather than seconds.
        environment.timings.steamvr_wait = std::chrono::milliseconds(10);
        environment.timings.no_frame_sleep = std::chrono::milliseconds(1);
        environment.timings.camera = {std::chrono::milliseconds(1), std::chrono::milliseconds(10)};
        // Without the SteamVR requirement the camera opens at once, with no need for the watcher.
        state.et_require_steamvr_presence = false;
        state.et_enabled = true;
        state.model_path = "models/probe.model";
    }
    ~RuntimeTest() override {
        // Joining first makes sure RunLoop no longer touches environment, state or script before
        // these members are destroyed.
        StopAndJoinRuntime(control);
        platform::RemoveSharedMemory(environment.memmap_name);
    }

    void Start() {
        // The config is queued before the thread starts, so the first ApplyConfig sees this test's
        // state.
        UpdateConfig(state);
        ASSERT_TRUE(StartRuntime(control, [this](EyeTrackingRuntimeControl* c) { RunLoop(c, environment); }));
    }
    void Stop() { StopAndJoinRuntime(control); }
    static bool Eventually(const std::function<bool()>& done) { return testsupport::WaitFor(done); }
    std::size_t Samples(RecordingOutput* output) {
        std::lock_guard lock(*mutex);
        // Null while the runtime's thread hasn't built the outputs yet; counted as 0 so that waits
        // can begin early.
        return output ? output->samples.size() : 0;
    }
    EyeTrackingData LastSample(RecordingOutput* output) {
        std::lock_guard lock(*mutex);
        // Precondition: at least one sample, since back() on an empty vector is undefined; callers
        // wait on Samples first.
        return output->samples.back();
    }
    // The shared-memory record as a second process reads it.
    MemmapRecord ReadRecordElsewhere() {
        // The reader prints 64 bytes as 128 hex characters; each pair becomes one byte, so "01"
        // gives 1. Output shorter than 128 characters leaves the record zeroed.
        auto r = platform::RunCaptured({ORLUNE_MEMMAP_READER, environment.memmap_name, "64"}, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        MemmapRecord record{};
        for (int i = 0; i < 64 && r.output.size() >= 128; ++i)
            reinterpret_cast<unsigned char*>(&record)[i] =
                static_cast<unsigned char>(std::stoi(r.output.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
        return record;
    }
    std::uint32_t ValidWord() {
        platform::SharedMemory reader;
        MemmapRecord record{};
        // Returns 0 both when no mapping can be opened and when the record is invalid.
        if (!reader.OpenMapping(environment.memmap_name, 64, false) || !reader.Read(&record)) return 0;
        return record.valid;
    }

    ettest::WorkDir work;
    EyeTrackingRuntimeControl control;
    UI_Run_State state;
    FakeWatcher watcher;
    std::shared_ptr<testsupport::FakeCameraScript> script = std::make_shared<testsupport::FakeCameraScript>();
    std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    // Set by the runtime's thread when it builds the outputs.
    std::atomic<RecordingOutput*> vrcft{nullptr};
    std::atomic<RecordingOutput*> vrchat{nullptr};
    std::atomic<RecordingOutput*> viewer{nullptr};
    RuntimeEnvironment environment;
};

TEST_F(RuntimeTest, TracksBothEyesIntoTheSharedMemoryAndTheOutputsInOrder) {
    state.et_publish_vrcft = state.et_publish_vrchat = true;
    state.viewer_enabled = true;
    state.flag_threshold = 0.5f;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 3; }));

    // The probe model: x = mean / 255, y = eye index, probability = brightest / 255.
    const EyeTrackingData d = LastSample(viewer);
    EXPECT_NEAR(d.left_x, 200 / 255.0f, 1e-3);
    EXPECT_NEAR(d.right_x, 100 / 255.0f, 1e-3);
    EXPECT_EQ(d.left_y, 0.0f);
    EXPECT_EQ(d.right_y, 1.0f);
    EXPECT_NEAR(d.left_flag_prob, 200 / 255.0f, 1e-6);
    // With threshold 0.5, left 200/255 counts as closed and right 100/255 doesn't.
    EXPECT_TRUE(d.left_closed);    // 0.784 > 0.5
    EXPECT_FALSE(d.right_closed);  // 0.392
    EXPECT_EQ(d.left_openness, 1.0f);
    EXPECT_EQ(d.aux_value, 0.8f);
    EXPECT_NEAR(static_cast<double>(d.timestamp_ms),
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
                60000.0);
    ASSERT_EQ(d.left_image.size(), cv::Size(400, 400));
    EXPECT_TRUE(d.left_image.isContinuous());  // a deep copy, not a view into the frame
    EXPECT_EQ(d.left_image.at<uchar>(0, 0), 200);
    EXPECT_EQ(d.right_image.at<uchar>(0, 0), 100);
    {
        std::lock_guard lock(*mutex);
        ASSERT_GE(order->size(), 3u);
        EXPECT_EQ((std::vector<std::string>(order->begin(), order->begin() + 3)),
                  (std::vector<std::string>{"vrcft", "vrchat", "viewer"}));
        EXPECT_TRUE(vrcft.load()->frustum_loaded);
        EXPECT_EQ(vrcft.load()->applies, 2);  // once at the start, once for the change raised before it
    }

    const MemmapRecord r = ReadRecordElsewhere();
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.left_closed, 1u);
    EXPECT_EQ(r.right_closed, 0u);
    EXPECT_EQ(r.aux_value, 0.8f);
    FrustumData f;
    std::string error;
    ASSERT_TRUE(f.Load(error));
    // The record's direction must equal the frustum mapping of the left eye's x, turned into a
    // direction vector.
    const Angles left = f.PointToAngles(200 / 255.0f, 0, true);
    EXPECT_NEAR(r.left_direction[0], AnglesToDirection(left.yaw, left.pitch).x, 1e-3);
    EXPECT_NEAR(r.left_direction[1], AnglesToDirection(left.yaw, left.pitch).y, 1e-3);

    Stop();
    EXPECT_EQ(control.running.load(), 0);
    EXPECT_EQ(ReadRecordElsewhere().valid, 0u);  // zeroed before it was unmapped
    EXPECT_EQ(control.camera_initialized.load(), 0);
    // model_loaded stays 1 after the stop, while running, camera_initialized and directml_active
    // read 0.
    EXPECT_EQ(control.model_loaded.load(), 1);
    EXPECT_EQ(control.directml_active.load(), 0);
    EXPECT_GE(watcher.starts.load(), 1);
    EXPECT_GE(watcher.stops.load(), 1);
    {
        // The exit steps close the outputs in this order (the outputs are gone by now).
        std::lock_guard lock(*mutex);
        ASSERT_GE(order->size(), 3u);
        EXPECT_EQ((std::vector<std::string>(order->end() - 3, order->end())),
                  (std::vector<std::string>{"close vrcft", "close viewer", "close vrchat"}));
    }
    const auto texts = LogTexts();
    EXPECT_TRUE(HasLine(texts, "RunLoop started."));
    EXPECT_TRUE(HasLine(texts, "ApplyConfig: enabled=true model=models/probe.model"));
    EXPECT_TRUE(HasLine(texts, "ApplyConfig memmap init OK."));
    EXPECT_TRUE(HasLine(texts, "Config changed, reloading runtime."));
    // Each of these lines is expected exactly five times, though tracking went on past the fifth
    // frame.
    EXPECT_EQ(CountPrefix(texts, "Loop tick."), 5);
    EXPECT_EQ(CountPrefix(texts, "Frame acquired: 800x400"), 5);
}


// Frames on which the model answers NaN reach no output and no record: every sample that
// does is finite, and the frames around them track on.
// A YUYV camera's raw frame is tracked as its grey picture, and the viewer gets grey copies.
TEST_F(RuntimeTest, ARawTwoChannelFrameIsTrackedAsItsGreyPicture) {
    script->frame = [](long n) {
        const cv::Mat grey = TwoEyeFrame(n);
        // The second channel is a constant 250; the results match the plain frame, so tracking
        // used channel 0 and not the 250 plane, which would give x = 250/255.
        cv::Mat planes[2] = {grey, cv::Mat(grey.size(), CV_8UC1, cv::Scalar(250))}, raw;
        cv::merge(planes, 2, raw);
        return raw;
    };
    state.viewer_enabled = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 1; }));
    const EyeTrackingData d = LastSample(viewer);
    EXPECT_NEAR(d.left_x, 200 / 255.0f, 1e-3);
    EXPECT_NEAR(d.right_x, 100 / 255.0f, 1e-3);
    EXPECT_NEAR(d.left_flag_prob, 200 / 255.0f, 1e-6);
    ASSERT_EQ(d.left_image.type(), CV_8UC1);
    ASSERT_EQ(d.left_image.size(), cv::Size(400, 400));
    EXPECT_EQ(d.left_image.at<uchar>(0, 0), 200);
    EXPECT_EQ(d.right_image.at<uchar>(0, 0), 100);
}

TEST_F(RuntimeTest, FramesWithANonFiniteModelOutputReachNoOutput) {
    onnxtest::ProbeOptions o;
    o.nan_when_dark = true;
    ettest::WriteModelFile("models/probe.model", onnxtest::ProbeModel(o));
    script->frame = [](long n) {
        cv::Mat m = TwoEyeFrame(n);
        // 230/255 lies above 0.5, so the right eye always gets a finite answer.
        m.colRange(400, 800).setTo(230);  // bright enough for a number
        if (n % 3 == 0) {
            m.colRange(0, 400).setTo(0);  // the left eye's output is NaN
            m(cv::Rect(0, 0, 10, 10)).setTo(255);  // a black corner would mean a broken camera
        }
        return m;
    };
    state.et_publish_vrcft = state.et_publish_vrchat = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(vrchat) >= 20; }));
    std::vector<EyeTrackingData> samples;
    {
        std::lock_guard lock(*mutex);
        samples = vrchat.load()->samples;
    }
    Stop();  // the outputs are gone after it
    for (const auto& d : samples) {
        ASSERT_TRUE(std::isfinite(d.left_x) && std::isfinite(d.left_flag_prob));
        // Consistent with x = sqrt(mean/255 - 0.5): the 200 half gives sqrt(0.784 - 0.5), about
        // 0.533, while a dark half makes the root's argument negative and yields NaN.
        EXPECT_NEAR(d.left_x, std::sqrt(200 / 255.0f - 0.5f), 1e-3);
    }
    EXPECT_GE(CountPrefix(LogTexts(), "Frame invalid: model output not finite"), 1);
}
TEST_F(RuntimeTest, OneEyeOnlyCopiesItsResultAndNoEyesPublishNothing) {
    state.viewer_enabled = true;
    state.et_left_eye_enabled = false;
    state.flag_threshold = 100 / 255.0f;  // equal to the right eye's probability: not closed
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 1; }));
    const EyeTrackingData d = LastSample(viewer);
    // With the left eye off, the left fields copy the right eye's result, whose y equals its eye
    // index 1.
    EXPECT_EQ(d.left_y, 1.0f);  // the right eye's result
    EXPECT_EQ(d.right_y, 1.0f);
    EXPECT_EQ(d.left_x, d.right_x);
    EXPECT_FALSE(d.left_closed);
    EXPECT_FALSE(d.right_closed);

    state.et_right_eye_enabled = false;
    UpdateConfig(state);
    // Waits until the second reload has been logged, so the no-eyes config is in force before the
    // samples are counted.
    ASSERT_TRUE(Eventually([&] { return vrcft.load() && Samples(viewer) > 0 && CountPrefix(LogTexts(), "Config changed, reloading") >= 2; }));
    const std::size_t published = Samples(viewer);
    const long served = script->frames_served.load();
    ASSERT_TRUE(Eventually([&] { return script->frames_served.load() > served + 50; }));
    EXPECT_LE(Samples(viewer), published + 1);  // at most a frame already under way
    // Publishing nothing must come from the config, not from a faulting output.
    EXPECT_EQ(CountPrefix(LogTexts(), "SEH during"), 0);
}

TEST_F(RuntimeTest, InvalidFramesShareOneBudgetOfFiveLines) {
    // Odd frames are empty and even frames are 799 wide, which can't be split into two equal eyes;
    // both kinds share one five-line budget.
    script->frame = [](long n) { return n % 2 ? cv::Mat() : TwoEyeFrame(n, 799); };
    Start();
    ASSERT_TRUE(Eventually([&] { return script->frames_served.load() > 40; }));
    Stop();
    const auto texts = LogTexts();
    EXPECT_EQ(CountPrefix(texts, "Frame invalid: "), 5);
    EXPECT_GE(CountPrefix(texts, "Frame invalid: width not even (799)"), 2);
    EXPECT_GE(CountPrefix(texts, "Frame invalid: empty frame"), 2);
    EXPECT_EQ(CountPrefix(texts, "Frame acquired: 799x400"), 5);
    // No frame was ever tracked, so the record never turned valid.
    EXPECT_EQ(ValidWord(), 0u);
}

// vrserver stays false, so the run waits and never opens the camera; a stop within 2 s shows that
// each 10 ms pass of the wait checks for it.
TEST_F(RuntimeTest, StopIsSeenAtTheNextPassWhileWaitingForSteamVR) {
    state.et_require_steamvr_presence = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return control.waiting_for_steamvr.load() == 1; }));
    EXPECT_EQ(script->open_calls.load(), 0);
    EXPECT_TRUE(HasLine(LogTexts(), "CameraManager: Not locking camera resource as SteamVR is not running"));
    const auto asked = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(control.running.load(), 0);
    EXPECT_EQ(control.waiting_for_steamvr.load(), 0);
    EXPECT_EQ(control.camera_search_running.load(), 0);
}

TEST_F(RuntimeTest, SteamVRLeavingReleasesTheCameraAndItsReturnReopensIt) {
    state.viewer_enabled = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 1; }));
    {
        std::lock_guard lock(state.guard);
        // Changed under state.guard because the runtime's thread reads state too; no UpdateConfig
        // follows, so the runtime picks this flag up from state by itself.
        state.et_require_steamvr_presence = true;
    }
    ASSERT_TRUE(Eventually([&] { return control.waiting_for_steamvr.load() == 1; }));
    EXPECT_GE(script->release_calls.load(), 1);
    EXPECT_EQ(control.camera_initialized.load(), 0);
    watcher.vrserver = true;
    const std::size_t before = Samples(viewer);
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) > before + 2; }));
    // Two opens: the first start, and the reopen after SteamVR came back.
    EXPECT_EQ(script->open_calls.load(), 2);
}

TEST_F(RuntimeTest, ExceptionsEndTheRunAndTheNextStartRunsAgain) {
    script->throw_on_open = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return control.running.load() == 0; }));
    // LastError keeps the exception's message; an exception that isn't a std::exception gets the
    // fixed text checked below.
    EXPECT_EQ(LastError(control), "capture backend failed");
    EXPECT_TRUE(HasLine(LogTexts(), "RunLoop exception: capture backend failed"));
    EXPECT_EQ(control.camera_search_running.load(), 0);

    script->throw_on_open = false;
    script->throw_int_on_open = true;
    ASSERT_TRUE(StartRuntime(control, [this](EyeTrackingRuntimeControl* c) { RunLoop(c, environment); }));
    ASSERT_TRUE(Eventually([&] { return control.running.load() == 0; }));
    EXPECT_EQ(LastError(control), "Unknown eyetracking runtime exception.");
    EXPECT_TRUE(HasLine(LogTexts(), "RunLoop exception: unknown."));

    // A good run keeps the last error until another exception replaces it.
    script->throw_int_on_open = false;
    ASSERT_TRUE(StartRuntime(control, [this](EyeTrackingRuntimeControl* c) { RunLoop(c, environment); }));
    ASSERT_TRUE(Eventually([&] { return ValidWord() == 1; }));
    EXPECT_EQ(LastError(control), "Unknown eyetracking runtime exception.");
}

// Another process shrinks or replaces the record while the runtime writes it every frame: the
// run goes on and says so, and a shrunk record is whole and valid again.
TEST_F(RuntimeTest, ARecordShrunkOrReplacedWhileTrackingIsSeenAndTheRunGoesOn) {
    state.viewer_enabled = true;
    // The exact line, expected once for each kind of tampering.
    const std::string line = "Shared memory " + environment.memmap_name + " was shrunk or replaced";
    for (const char* how : {"--shrink", "--replace"}) {
        SCOPED_TRACE(how);
        Start();
        ASSERT_TRUE(Eventually([&] { return ValidWord() == 1; }));
        // The reader program, given --shrink or --replace, changes the mapping from another
        // process while the run writes it.
        const auto tamper = platform::RunCaptured({ORLUNE_MEMMAP_READER, how, environment.memmap_name}, std::chrono::seconds(10));
        ASSERT_EQ(tamper.exit_code, 0) << tamper.output;
        ASSERT_TRUE(Eventually([&] { return CountPrefix(LogTexts(), line) == 1; }));
        const std::size_t seen = Samples(viewer);
        ASSERT_TRUE(Eventually([&] { return Samples(viewer) > seen + 2; }));
        EXPECT_EQ(control.running.load(), 1);
        if (std::string(how) == "--shrink") {
            // After a shrink, the runtime rewrites a whole record and marks it valid again.
            EXPECT_TRUE(Eventually([&] { return ValidWord() == 1; }));
        }
        Stop();
        EXPECT_EQ(CountPrefix(LogTexts(), line), 1);  // said once
        // Clearing the log and the mapping lets the second pass count its own line and start from
        // a fresh record.
        std::filesystem::remove(kRuntimeLogFile);
        platform::RemoveSharedMemory(environment.memmap_name);
    }
}

TEST_F(RuntimeTest, ConfigChangesReloadAndABadModelIdlesUntilTheNextChange) {
    testsupport::WriteText("models/plain.model", onnxtest::ProbeModel());  // not enciphered with our key
    state.model_path = "models/plain.model";
    state.viewer_enabled = true;
    Start();
    // The flag is set before the line is written: the line is what is waited for.
    ASSERT_TRUE(Eventually([&] { return CountPrefix(LogTexts(), "ApplyConfig model load failed: ") >= 1; }));
    EXPECT_EQ(control.model_failed.load(), 1);
    const long served = script->frames_served.load();
    // With a 1 ms no-frame sleep, 50 ms of reading would serve many frames, so an unchanged count
    // means the run is idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script->frames_served.load(), served);  // idle: no frames read
    EXPECT_EQ(ValidWord(), 0u);

    state.model_path = "models/probe.model";
    // Two fields change at once, and both of their names go onto one "Config changed fields" line.
    state.et_smoothing_intensity = 0.3f;
    UpdateConfig(state);
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 1; }));
    EXPECT_EQ(control.model_failed.load(), 0);
    EXPECT_TRUE(HasLine(LogTexts(), "Config changed fields: smoothing_intensity model_path"));
    {
        std::lock_guard lock(*mutex);
        // The reload passed the new smoothing to the outputs through Apply.
        EXPECT_FLOAT_EQ(viewer.load()->smoothing, 0.3f);
    }

    // Switched off: the camera and the outputs close, no frames are read; on again, it tracks.
    state.et_enabled = false;
    UpdateConfig(state);
    // Switched off, the camera is released and the record is marked invalid.
    ASSERT_TRUE(Eventually([&] { return control.camera_initialized.load() == 0 && ValidWord() == 0; }));
    const long off = script->frames_served.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(script->frames_served.load(), off);
    state.et_enabled = true;
    UpdateConfig(state);
    ASSERT_TRUE(Eventually([&] { return ValidWord() == 1; }));
}

// Switched off, a run rests until its next activity line (15 s away here): switching on and
// stopping each end the rest at once.
TEST_F(RuntimeTest, ASwitchedOffRunRestsUntilSwitchedOnOrStopped) {
    state.et_enabled = false;
    Start();
    ASSERT_TRUE(Eventually([&] { return HasLine(LogTexts(), "RunLoop started."); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its rest
    EXPECT_EQ(script->frames_served.load(), 0);
    state.et_enabled = true;
    UpdateConfig(state);
    ASSERT_TRUE(Eventually([&] { return ValidWord() == 1; }));
    state.et_enabled = false;
    UpdateConfig(state);
    ASSERT_TRUE(Eventually([&] { return ValidWord() == 0; }));
    const auto asked = std::chrono::steady_clock::now();
    Stop();
    // The rest lasts 15 s, so finishing within 2 s shows that Stop ends it at once.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(control.running.load(), 0);
}

TEST_F(RuntimeTest, ARestingRunStillSaysItIsActiveAtItsPeriod) {
    state.et_enabled = false;
    // A 30 ms period gives several "active" lines within the wait even though no frame is read.
    environment.timings.active_line_period_ms = 30;
    Start();
    ASSERT_TRUE(Eventually([&] { return CountPrefix(LogTexts(), "RunLoop active.") >= 3; }));
    EXPECT_EQ(script->frames_served.load(), 0);
}

TEST_F(RuntimeTest, AFaultingOutputCostsItsFrameAndSkipsTheOutputsAfterIt) {
    state.et_publish_vrcft = state.et_publish_vrchat = true;
    state.viewer_enabled = true;
    environment.timings.active_line_period_ms = 20;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 1; }));
    // vrcft is published first, so its fault costs the frame for vrchat and viewer too.
    vrcft.load()->throws = true;
    const std::size_t before = Samples(viewer);
    // Exactly five fault lines are logged, however many frames fail after that.
    ASSERT_TRUE(Eventually([&] { return CountPrefix(LogTexts(), "SEH during VRCFTPublisher::OnData.") == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // At most one more sample reaches the viewer, from a frame already under way.
    EXPECT_LE(Samples(viewer), before + 1);
    EXPECT_EQ(CountPrefix(LogTexts(), "SEH during"), 5);
    EXPECT_GE(CountPrefix(LogTexts(), "RunLoop active."), 1);
    EXPECT_EQ(ValidWord(), 1u);  // the shared memory comes first and goes on
}

}  // namespace

namespace {

TEST_F(RuntimeTest, WithoutAModelTheDefaultPointIsPublishedButNoRecordWithoutFrustumData) {
    state.model_path.clear();
    state.viewer_enabled = true;
    Start();
    ASSERT_TRUE(Eventually([&] { return Samples(viewer) >= 2; }));
    const EyeTrackingData d = LastSample(viewer);
    // Without a model, each eye reports the point (0.5, 0.5) with flag probability 0.
    EXPECT_EQ(d.left_x, 0.5f);
    EXPECT_EQ(d.left_y, 0.5f);
    EXPECT_EQ(d.right_x, 0.5f);
    EXPECT_EQ(d.right_flag_prob, 0.0f);
    EXPECT_EQ(ValidWord(), 0u);  // mapped, but no frustum data was loaded
    EXPECT_TRUE(HasLine(LogTexts(), "ApplyConfig memmap init OK."));
    EXPECT_EQ(control.model_loaded.load(), 0);
}

}  // namespace
