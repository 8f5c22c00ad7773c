#include "eyetracking/inference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <onnxruntime_c_api.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/eyetracking/test_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/onnx_model_writer.h"

namespace {

using namespace eyetracking;
using ettest::CountPrefix;
using ettest::HasLine;
using ettest::LogTexts;

class InferenceTest : public ::testing::Test {
protected:
    // Loads a probe variant written as an enciphered model file.
    void Load(const onnxtest::ProbeOptions& o = {}) {
        ettest::WriteModelFile("probe.model", onnxtest::ProbeModel(o));
        std::string error;
        ASSERT_TRUE(engine.LoadModel("probe.model", error)) << error;
    }
    ettest::WorkDir work;
    InferenceEngine engine;
};

TEST(ModelCipher, KeyRepeatsEvery44BytesAndIsItsOwnInverse) {
    const std::string plain(45, '\0');
    const std::string enciphered = CipherModelBytes(plain);
    ASSERT_EQ(enciphered.size(), 45u);
    EXPECT_EQ(enciphered[44], enciphered[0]);
    EXPECT_NE(enciphered.substr(0, 44), std::string(44, '\0'));
    EXPECT_EQ(CipherModelBytes(enciphered), plain);
}

TEST_F(InferenceTest, LoadFailuresSayWhy) {
    std::string error;
    EXPECT_FALSE(engine.LoadModel("missing.model", error));
    EXPECT_EQ(error, "Model file not found.");
    EXPECT_FALSE(engine.ort_library.is_open());
    EXPECT_TRUE(HasLine(LogTexts(), "LoadModel failed: Model file not found. path=missing.model"));

    testsupport::WriteText("empty.model", "");
    EXPECT_FALSE(engine.LoadModel("empty.model", error));
    EXPECT_EQ(error, "Model file empty.");
    EXPECT_TRUE(HasLine(LogTexts(), "DecryptModel failed: Model file empty. path=empty.model"));
    EXPECT_TRUE(HasLine(LogTexts(), "DecryptModel failed: Model file empty."));

    std::filesystem::create_directory("folder.model");
    EXPECT_FALSE(engine.LoadModel("folder.model", error));
    EXPECT_EQ(error, "Failed to open model file.");

    // A model not enciphered with our key does not parse: both attempts fail cleanly.
    testsupport::WriteText("plain.model", onnxtest::ProbeModel());
    EXPECT_FALSE(engine.LoadModel("plain.model", error));
    EXPECT_EQ(engine.loaded, 0);
    const auto texts = LogTexts();
    EXPECT_TRUE(HasLine(texts, "Retrying session creation without DirectML."));
    EXPECT_TRUE(HasLine(texts, "DirectML disabled (force CPU)."));
    EXPECT_GE(CountPrefix(texts, "CreateSession failed: "), 3);
    EXPECT_EQ(engine.RunEye(cv::Mat(400, 400, CV_8UC1, cv::Scalar(255)), 1).x, 0.5f);
}

TEST_F(InferenceTest, LibraryFailures) {
    ettest::WriteModelFile("probe.model", onnxtest::ProbeModel());
    std::string error;
    InferenceEngine none({"no/such/libonnxruntime.so.1"});
    EXPECT_FALSE(none.LoadModel("probe.model", error));
    EXPECT_EQ(error, "libonnxruntime.so.1 not found.");
    InferenceEngine wrong({"libm.so.6"});
    EXPECT_FALSE(wrong.LoadModel("probe.model", error));
    EXPECT_EQ(error, "OrtGetApiBase not found.");
    EXPECT_TRUE(HasLine(LogTexts(), "LoadOrt failed: OrtGetApiBase not found."));
}

TEST_F(InferenceTest, LoadsOnTheCpuAndLearnsTheModel) {
    Load();
    const auto texts = LogTexts();
    EXPECT_TRUE(HasLine(texts, "OrtApi resolved with version 21"));
    EXPECT_EQ(CountPrefix(texts, "DirectML provider not found in libonnxruntime.so.1; using CPU."), 1);
    EXPECT_FALSE(HasLine(texts, "Retrying session creation without DirectML."));
    EXPECT_TRUE(HasLine(texts, "CreateSession inputs=2 outputs=2"));
    EXPECT_TRUE(HasLine(texts, "Input shape NCHW: 1x1x256x256"));
    EXPECT_EQ(engine.loaded, 1);
    EXPECT_EQ(engine.directml_active, 0);
    EXPECT_EQ(engine.input_name, "image");
    EXPECT_EQ(engine.eye_input_name, "eye");
}

TEST_F(InferenceTest, ModelVariants) {
    struct Case {
        const char* what;
        onnxtest::ProbeOptions options;
        int height, width, channels;
        bool eye, flag;
    };
    onnxtest::ProbeOptions symbolic;
    symbolic.symbolic = true;
    symbolic.eye_input = false;
    symbolic.flag_output = false;
    onnxtest::ProbeOptions fixed;
    fixed.height = 32;
    fixed.width = 64;
    fixed.image_name = "img";
    fixed.eye_name = "eye_idx";
    fixed.position_name = "pos";
    fixed.flag_name = "flag";
    onnxtest::ProbeOptions flat = fixed;  // no 4-D shape: the previous size stays
    flat.rank = 2;
    const Case cases[] = {
        {"free H and W, one input, one output", symbolic, 256, 256, 1, false, false},
        {"64 x 32 with its own names", fixed, 32, 64, 1, true, true},
        {"2-D input keeps the previous shape", flat, 32, 64, 1, true, true},
    };
    const cv::Mat white(400, 400, CV_8UC1, cv::Scalar(255));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.options);
        EXPECT_EQ(engine.input_height, c.height);
        EXPECT_EQ(engine.input_width, c.width);
        EXPECT_EQ(engine.has_eye_input, c.eye ? 1 : 0);
        EXPECT_EQ(engine.has_flag_output, c.flag ? 1 : 0);
        if (c.options.rank != 4) continue;
        const EyeResult r = engine.RunEye(white, 0);
        EXPECT_FLOAT_EQ(r.x, 1.0f);
        // y is the eye index the engine passed (0 here), or without the eye input the mean again.
        EXPECT_FLOAT_EQ(r.y, c.eye ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(r.probability, c.flag ? 1.0f : 0.0f);
    }
    EXPECT_EQ(engine.position_output_name, "pos");
    EXPECT_EQ(engine.flag_output_name, "flag");
}

// A model that answers NaN or infinity gives no usable result, never the number itself.
TEST_F(InferenceTest, ANonFiniteOutputMakesTheResultInvalid) {
    onnxtest::ProbeOptions o;
    o.nan_when_dark = true;
    Load(o);
    const EyeResult white = engine.RunEye(cv::Mat(400, 400, CV_8UC1, cv::Scalar(255)), 1);
    EXPECT_TRUE(white.valid);
    EXPECT_FLOAT_EQ(white.x, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(white.probability, 1.0f);
    const EyeResult black = engine.RunEye(cv::Mat(400, 400, CV_8UC1, cv::Scalar(0)), 1);
    EXPECT_FALSE(black.valid);
    EXPECT_TRUE(std::isfinite(black.x) && std::isfinite(black.y) && std::isfinite(black.probability));
    EXPECT_EQ(CountPrefix(LogTexts(), "RunEye output not finite"), 1);
}

TEST_F(InferenceTest, PreprocessingScalesResizesNearestAndPassesTheEye) {
    Load();
    struct Case {
        const char* what;
        cv::Mat image;
        int eye;
        float x, y, p;
    };
    cv::Mat parity(512, 512, CV_8UC1, cv::Scalar(0));
    for (int col = 0; col < 512; col += 2) parity.col(col).setTo(255);
    const cv::Mat frame(400, 800, CV_8UC1, cv::Scalar(128));
    const Case cases[] = {
        {"white", cv::Mat(400, 400, CV_8UC1, cv::Scalar(255)), 0, 1.0f, 0.0f, 1.0f},
        {"black right eye", cv::Mat(400, 400, CV_8UC1, cv::Scalar(0)), 1, 0.0f, 1.0f, 0.0f},
        {"grey 128", cv::Mat(256, 256, CV_8UC1, cv::Scalar(128)), 0, 128 / 255.0f, 0.0f, 128 / 255.0f},
        {"any non-zero index is the right eye", cv::Mat(256, 256, CV_8UC1, cv::Scalar(0)), 7, 0.0f, 1.0f, 0.0f},
        {"nearest picks the even columns", parity, 0, 1.0f, 0.0f, 1.0f},
        {"a view into the frame", frame.colRange(400, 800), 1, 128 / 255.0f, 1.0f, 128 / 255.0f},
        {"the first channel of a raw two-channel frame", cv::Mat(400, 800, CV_8UC2, cv::Scalar(64, 255)).colRange(400, 800),
         0, 64 / 255.0f, 0.0f, 64 / 255.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EyeResult r = engine.RunEye(c.image, c.eye);
        EXPECT_NEAR(r.x, c.x, 1e-5);  // the mean of 65536 floats
        EXPECT_NEAR(r.y, c.y, 1e-6);
        EXPECT_NEAR(r.probability, c.p, 1e-6);
    }
}

// What the engine hands the runtime's Run and ReleaseValue, through a copy of the API table.
struct OrtCalls {
    static inline const OrtApi* real = nullptr;
    static inline std::vector<std::array<OrtValue*, 2>> run_outputs;  // as passed in, per Run
    static inline std::vector<OrtValue*> released;

    static OrtStatus* Run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                          const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                          size_t output_count, OrtValue** outputs) noexcept {
        run_outputs.push_back({outputs[0], output_count > 1 ? outputs[1] : nullptr});
        return real->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
    }
    static void ReleaseValue(OrtValue* value) noexcept {
        released.push_back(value);
        real->ReleaseValue(value);
    }
    // The engine calls through the watched table until its library is closed.
    static void Watch(InferenceEngine& engine) {
        real = engine.ort_api;
        table = *real;
        table.Run = &OrtCalls::Run;
        table.ReleaseValue = &OrtCalls::ReleaseValue;
        engine.ort_api = &table;
        run_outputs.clear();
        released.clear();
    }
    static inline OrtApi table;
};

// A frame neither makes nor frees the model's outputs: they are made by the session's first
// run and handed back to each later one, which writes that frame's values into them.
TEST_F(InferenceTest, OutputsAreMadeOnceASessionAndRefilledEveryFrame) {
    Load();
    OrtCalls::Watch(engine);
    const struct {
        int value, eye;
    } frames[] = {{255, 0}, {0, 1}, {128, 0}, {255, 1}};
    std::size_t released_by_first = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.value);
        const EyeResult r = engine.RunEye(cv::Mat(256, 256, CV_8UC1, cv::Scalar(f.value)), f.eye);
        EXPECT_NEAR(r.x, f.value / 255.0f, 1e-5);
        EXPECT_FLOAT_EQ(r.y, static_cast<float>(f.eye));
        EXPECT_NEAR(r.probability, f.value / 255.0f, 1e-6);
        if (OrtCalls::run_outputs.size() == 1) released_by_first = OrtCalls::released.size();
    }
    ASSERT_EQ(OrtCalls::run_outputs.size(), 4u);
    EXPECT_EQ(OrtCalls::run_outputs[0][0], nullptr);
    EXPECT_EQ(OrtCalls::run_outputs[0][1], nullptr);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_NE(OrtCalls::run_outputs[i][0], nullptr) << i;
        EXPECT_NE(OrtCalls::run_outputs[i][1], nullptr) << i;
        EXPECT_EQ(OrtCalls::run_outputs[i], OrtCalls::run_outputs[1]) << i;
    }
    EXPECT_EQ(OrtCalls::released.size(), released_by_first) << "a later frame freed a value";
    // Released with the session; a new session learns its own.
    engine.Release();
    for (OrtValue* output : OrtCalls::run_outputs[1])
        EXPECT_EQ(std::count(OrtCalls::released.begin(), OrtCalls::released.end(), output), 1);
    Load();
    OrtCalls::Watch(engine);
    engine.RunEye(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), 0);
    ASSERT_EQ(OrtCalls::run_outputs.size(), 1u);
    EXPECT_EQ(OrtCalls::run_outputs[0][0], nullptr);
}

// A model whose output changes its shape from frame to frame cannot fill the outputs of an
// earlier frame: every frame still gets its own answer.
TEST_F(InferenceTest, OutputsThatChangeShapeStillAnswerEveryFrame) {
    onnxtest::ProbeOptions o;
    o.position_grows_with_eye = true;
    Load(o);
    for (int eye : {0, 1, 0, 1, 1, 0}) {
        SCOPED_TRACE(eye);
        const EyeResult r = engine.RunEye(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), eye);
        EXPECT_FLOAT_EQ(r.x, 1.0f);
        EXPECT_FLOAT_EQ(r.y, static_cast<float>(eye));
    }
    EXPECT_EQ(CountPrefix(LogTexts(), "RunEye OrtApi::Run failed"), 0);
}

TEST_F(InferenceTest, RunEyeFailuresGiveTheDefaultWithFiveLinesAtMost) {
    Load();
    const cv::Mat colour(400, 400, CV_8UC3, cv::Scalar(1, 2, 3));
    for (int i = 0; i < 7; ++i) {
        const EyeResult r = engine.RunEye(i % 2 ? colour : cv::Mat(), 0);
        EXPECT_EQ(r.x, 0.5f);
        EXPECT_EQ(r.y, 0.5f);
        EXPECT_EQ(r.probability, 0.0f);
    }
    EXPECT_EQ(CountPrefix(LogTexts(), "RunEye aborted: invalid input (empty or not grayscale)"), 5);
}

TEST_F(InferenceTest, UnreadableOrFailingModelsGiveTheDefault) {
    const cv::Mat white(256, 256, CV_8UC1, cv::Scalar(255));
    onnxtest::ProbeOptions three;
    three.channels = 3;
    Load(three);
    EXPECT_EQ(engine.RunEye(white, 0).x, 0.5f);
    EXPECT_TRUE(HasLine(LogTexts(), "RunEye aborted: unsupported input_channels=3"));

    onnxtest::ProbeOptions int_eye;
    int_eye.eye_int64 = true;
    Load(int_eye);
    EXPECT_EQ(engine.RunEye(white, 0).x, 0.5f);
    EXPECT_EQ(CountPrefix(LogTexts(), "RunEye OrtApi::Run failed: "), 1);

    // A position output of one element is not read past its end.
    onnxtest::ProbeOptions short_position;
    short_position.position_elements = 1;
    Load(short_position);
    const EyeResult r = engine.RunEye(white, 1);
    EXPECT_EQ(r.x, 0.5f);
    EXPECT_EQ(r.y, 0.5f);
    EXPECT_FLOAT_EQ(r.probability, 1.0f);
}

}  // namespace

namespace {

// The DirectML paths, through a library that carries the Windows entry point.
TEST_F(InferenceTest, DirectMLPathsOfALibraryThatHasIt) {
    const std::filesystem::path real = DefaultOrtLibraryCandidates().front();
    ::setenv("FAKE_ORT_REAL", real.c_str(), 1);
    ettest::WriteModelFile("probe.model", onnxtest::ProbeModel());
    struct Case {
        const char* mode;
        bool loads;
        int directml;
        std::vector<std::string> lines;  // in this order, among the others
    };
    const Case cases[] = {
        {"noapi", false, 1, {"LoadOrt failed: Failed to get OrtApi (runtime version 9.9.9)."}},
        {"dml_ok", true, 1, {"OrtApi resolved with version 21", "DirectML enabled.", "CreateSession inputs=2 outputs=2"}},
        {"dml_status", true, 0, {"DirectML init failed: no DirectML device", "CreateSession inputs=2 outputs=2"}},
        {"dml_throw", true, 0,
         {"SEH during DirectML provider append.", "Retrying session creation without DirectML.",
          "DirectML disabled (force CPU).", "CPU fallback session creation succeeded."}},
        {"dml_session_fails", true, 0,
         {"DirectML enabled.", "CreateSession failed: adapter lost", "Retrying session creation without DirectML.",
          "DirectML disabled (force CPU).", "CPU fallback session creation succeeded."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ::setenv("FAKE_ORT_MODE", c.mode, 1);
        ResetLog();
        InferenceEngine fake({ORLUNE_FAKE_ORT});
        std::string error;
        EXPECT_EQ(fake.LoadModel("probe.model", error), c.loads) << error;
        EXPECT_EQ(fake.directml_active, c.directml);
        const auto texts = LogTexts();
        auto at = texts.begin();
        for (const auto& line : c.lines) {
            at = std::find(at, texts.end(), line);
            EXPECT_NE(at, texts.end()) << line;
        }
        if (c.loads) {
            EXPECT_NEAR(fake.RunEye(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), 1).y, 1.0f, 1e-6);
        }
    }
    ::unsetenv("FAKE_ORT_MODE");
}

}  // namespace

namespace {

// The engine's own resize-and-scale matches OpenCV's nearest-neighbour resize, value for value.
TEST(EyeImageToTensor, MatchesOpenCvNearestResizeDividedBy255) {
    cv::RNG rng(3);
    const cv::Size sizes[][2] = {{{400, 400}, {256, 256}}, {{400, 400}, {64, 32}}, {{512, 512}, {256, 256}},
                                 {{100, 60}, {256, 256}},  {{257, 255}, {256, 256}}, {{256, 256}, {256, 256}},
                                 // blocks of 16 and a tail; steps too long for the shuffles; a narrow eye
                                 {{400, 400}, {250, 250}}, {{1000, 300}, {100, 50}}, {{20, 20}, {256, 256}}};
    EyeTensorMaps maps;
    // A grey picture, and a camera's raw two-channel frame whose first channel is the grey one.
    for (const int channels : {1, 2})
    for (const auto& s : sizes) {
        cv::Mat frame(s[0].height, s[0].width * 2, CV_8UC(channels));
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat eye = frame.colRange(s[0].width, s[0].width * 2);  // a view, as the runtime gives
        std::vector<float> got(static_cast<std::size_t>(s[1].area()));
        EyeImageToTensor(eye, s[1].width, s[1].height, maps, got.data());
        cv::Mat grey, want;
        cv::extractChannel(eye, grey, 0);
        cv::resize(grey, want, s[1], 0, 0, cv::INTER_NEAREST);
        for (int y = 0; y < s[1].height; ++y)
            for (int x = 0; x < s[1].width; ++x)
                ASSERT_EQ(got[static_cast<std::size_t>(y * s[1].width + x)], static_cast<float>(want.at<uchar>(y, x) / 255.0))
                    << channels << " channels, " << s[0] << " -> " << s[1] << " at " << x << "," << y;
    }
    // Every 8-bit value, each exactly v / 255.
    cv::Mat ramp(2, 256, CV_8UC1);
    for (int x = 0; x < 256; ++x) ramp.col(x).setTo(x);
    std::vector<float> got(512);
    EyeImageToTensor(ramp, 256, 2, maps, got.data());
    for (int v = 0; v < 512; ++v) ASSERT_EQ(got[static_cast<std::size_t>(v)], static_cast<float>(v % 256 / 255.0)) << v;
}

}  // namespace

namespace {

// Every file and folder under root, relative to it.
std::vector<std::string> EntriesUnder(const std::filesystem::path& root) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        entries.push_back(std::filesystem::relative(entry.path(), root).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A process that runs the model, with its home, cache and temporary folders empty and its own
// to write: switched off as the program does, the library writes nothing there; left on, it
// writes its event store and its debug log, which shows that the watch sees them.
TEST(OrtTelemetry, AProcessThatSwitchesItOffLeavesNoFileOfTheLibrary) {
    for (const bool left_on : {false, true}) {
        SCOPED_TRACE(left_on ? "left on" : "switched off");
        testsupport::TempDir root;
        const std::filesystem::path work = root.path() / "work", watched = root.path() / "watched";
        const std::filesystem::path home = watched / "home", cache = watched / "cache", tmp = watched / "tmp";
        for (const auto& folder : {work, home, cache, tmp}) std::filesystem::create_directories(folder);
        testsupport::Environment env = testsupport::CurrentEnvironment();
        env.erase("ORT_DISABLE_TELEMETRY");  // the child must switch it off itself
        // The library keeps quiet by itself under a CI service's marker (CI=true among them),
        // which would leave the control empty on a build machine.
        for (const char* marker : {"CI", "TF_BUILD", "GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS",
                                   "JENKINS_URL", "CODEBUILD_BUILD_ID", "BUILDKITE", "TEAMCITY_VERSION",
                                   "APPVEYOR", "BITBUCKET_BUILD_NUMBER"})
            env.erase(marker);
        env["HOME"] = home.string();
        env["XDG_CACHE_HOME"] = cache.string();
        env["TMPDIR"] = tmp.string();
        // The library keeps a few bytes of its first environment for the process's life (see
        // sanitizer_suppressions.cpp); this child is watched for its files only.
        std::string& asan = env["ASAN_OPTIONS"];
        asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
        std::vector<std::string> argv = {ORLUNE_INFERENCE_CHILD};
        if (left_on) argv.push_back("--telemetry-left-on");
        testsupport::ChildProcess child;
        ASSERT_TRUE(child.Start(argv, env, work, root.path() / "output.txt"));
        const int pid = child.pid();
        EXPECT_EQ(child.Wait(std::chrono::seconds(120)), 0)
            << testsupport::ReadText(root.path() / "output.txt");
        const std::vector<std::string> left = EntriesUnder(watched);
        if (!left_on) {
            EXPECT_EQ(left, (std::vector<std::string>{"cache", "home", "tmp"}));
        } else {
            const auto has = [&](const std::string& name) {
                return std::count(left.begin(), left.end(), name) == 1;
            };
            const std::string listed = ::testing::PrintToString(left);
            EXPECT_TRUE(has("cache/Microsoft/DeveloperTools/.onnxruntime/onnxruntime.db")) << listed;
            EXPECT_TRUE(has("tmp/mat-debug-" + std::to_string(pid) + ".log")) << listed;
        }
    }
}

}  // namespace
