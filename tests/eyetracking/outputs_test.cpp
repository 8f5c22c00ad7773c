// The runtime with every output on, from a simulated camera through the probe model to a
// UDP peer, a second process reading the shared memory, real windows under Xvfb and the
// SteamVR watcher watching real processes; then stopped and started again.
#include "eyetracking/outputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "eyetracking/viewer_publisher.h"
#include "eyetracking/vrcft_publisher.h"
#include "eyetracking/vrchat_publisher.h"
#include "platform/desktop_windows.h"
#include "platform/process.h"
#include "steamvr/process_helpers.h"
#include "steamvr/steamvr_watcher.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_program.h"
#include "tests/support/onnx_model_writer.h"
#include "tests/support/udp_receiver.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace {

using namespace eyetracking;
using namespace std::chrono_literals;

// Both projections are the identity with the Z row negated, which flips the depth axis. The test
// writes this as frustum_data.json so the runtime finds a frustum to load.
const char* kMirrorZ =
    R"({"LeftProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]},
 "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]}})";

// dynamic_cast yields nullptr whenever the object is not of the named type, so each check proves
// the default environment builds that concrete publisher or watcher.
TEST(ProgramOutputs, TheProgramsRuntimeHasEveryOutputAndTheSteamVRWatcher) {
    RuntimeOutputs outputs = DefaultRuntimeEnvironment().make_outputs();
    EXPECT_NE(dynamic_cast<VRCFTPublisher*>(outputs.vrcft.get()), nullptr);
    EXPECT_NE(dynamic_cast<VRChatPublisher*>(outputs.vrchat.get()), nullptr);
    EXPECT_NE(dynamic_cast<ViewerPublisher*>(outputs.viewer.get()), nullptr);
    EXPECT_NE(dynamic_cast<SteamVRWatcherSeam*>(DefaultRuntimeEnvironment().watcher), nullptr);
}

// Runs the reader helper in a separate process and decodes the little-endian 32-bit word at byte
// offset 48, which is hex characters 96 to 103. For example, "01000000" decodes to 1. Output
// shorter than 104 characters, or a failed run, returns 0xFFFFFFFF, which can never pass for 0 or
// 1.
std::uint32_t ValidWordElsewhere(const std::string& name) {
    auto r = platform::RunCaptured({ORLUNE_MEMMAP_READER, name, "64"}, std::chrono::seconds(10));
    if (r.exit_code != 0 || r.output.size() < 104) return 0xFFFFFFFF;
    std::uint32_t valid = 0;
    for (int i = 3; i >= 0; --i)
        valid = valid << 8 | static_cast<std::uint32_t>(std::stoi(
                                 r.output.substr(96 + static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
    return valid;
}

// True only when some desktop window has exactly this title and is visible.
bool OnScreen(const char* title) {
    for (const auto& w : platform::ListDesktopWindows())
        if (w.title == title && w.visible) return true;
    return false;
}

TEST(OutputsEndToEnd, EveryOutputReceivesAFewHundredFramesThenStopAndRestart) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no Xvfb";
    ettest::WorkDir work;
    LogFile.Open(work.path() / "utility.log");
    // Resets the global applied config and its change flag, so values set by earlier tests in this
    // process do not carry over.
    AppliedConfig = EyeTrackingConfig{};
    config_changed = 0;
    // The process id goes into every shared-memory and process name, so parallel test processes do
    // not collide.
    const std::string tag = std::to_string(::getpid());

    auto script = std::make_shared<testsupport::FakeCameraScript>();
    script->frame = [](long n) {
        std::this_thread::sleep_for(1ms);  // a camera, not a flood
        return testsupport::MovingGreyFrame(n);
    };
    // A fake sysfs entry for video device 0 under work/sys, the folder that environment.sysfs_root
    // points to below.
    testsupport::AddVideoDevice(work.path() / "sys", 0, "Ocivex Eye Camera");
    ettest::WriteModelFile("models/probe.model", onnxtest::ProbeModel());
    testsupport::WriteText("eyetracking/GazeEnroll/recorded_data/frustum_data.json", kMirrorZ);

    testsupport::UdpReceiver peer;
    UI_Run_State state;
    state.et_enabled = true;
    state.model_path = "models/probe.model";
    state.et_publish_memmap = state.et_publish_vrcft = state.et_publish_vrchat = true;
    state.viewer_enabled = true;
    state.et_osc_port = peer.port();
    state.et_require_steamvr_presence = true;
    state.enabled_alignment_helper = true;

    SteamVRWatcher watcher(&state);
    // A short poll period, so the watcher notices the server and launches the overlay quickly. The
    // overlay program is placed in its folder so that, with the alignment helper enabled, it can
    // be started and found by name.
    watcher.poll_period = 20ms;
    watcher.server_name = "zz_vrs_" + tag;
    watcher.overlay_name = "zz_gco_" + tag;
    watcher.overlay_folder = (work.path() / "eyetracking" / "AlignmentHelper").string();
    testsupport::PlaceFakeProgram(watcher.overlay_folder, watcher.overlay_name);
    SteamVRWatcherSeam seam(watcher);
    testsupport::FakeProgram server(work.path() / "steamvr", watcher.server_name);
    ASSERT_TRUE(server.Start());

    const std::string vrcft_name = "OrluneTestE2eVRCFT." + tag;
    RuntimeEnvironment environment;
    environment.state = &state;
    environment.watcher = &seam;
    // Every capture built shares one script, so frames_served keeps counting across both rounds.
    environment.make_capture = [script] { return std::make_unique<testsupport::FakeCapture>(script); };
    environment.sysfs_root = work.path() / "sys";
    environment.memmap_name = "OrluneTestE2e." + tag;
    // The VRCFT object names are renamed, so the test can read those objects from another process
    // and remove them at the end.
    environment.make_outputs = [&] {
        RuntimeOutputs outputs = MakeRuntimeOutputs();
        auto* vrcft = static_cast<VRCFTPublisher*>(outputs.vrcft.get());
        vrcft->local_name = vrcft_name;
        vrcft->global_name = vrcft_name + ".global";
        return outputs;
    };
    environment.timings.camera = {std::chrono::milliseconds(1), std::chrono::milliseconds(10)};
    EyeTrackingRuntimeControl control;

    // Two rounds of start, check and stop: the second round shows that a stopped runtime starts
    // again with every output.
    for (int round = 0; round < 2; ++round) {
        const long frames_before = script->frames_served.load();
        UpdateConfig(state);
        ASSERT_TRUE(StartRuntime(control, [&](EyeTrackingRuntimeControl* c) { RunLoop(c, environment); }));

        // 300 samples as angle and amount datagrams, in that order.
        int pairs = 0;
        // Each sample arrives as two datagrams, 56 bytes of angles and then 40 bytes of amount.
        // The first 31 bytes of the angles datagram hold the OSC address.
        while (pairs < 300) {
            auto angles = peer.Receive(5s);
            auto amount = peer.Receive(5s);
            ASSERT_TRUE(angles && amount) << "round " << round << " after " << pairs << " samples";
            ASSERT_EQ(angles->size(), 56u);
            ASSERT_EQ(amount->size(), 40u);
            ASSERT_EQ(std::string(angles->begin(), angles->begin() + 31), kOscAnglesAddress);
            ++pairs;
        }
        // Three hundred published samples need at least 300 camera frames in this round.
        EXPECT_GE(script->frames_served.load() - frames_before, 300);
        // While the runtime runs, all three shared-memory records, read from another process,
        // carry valid = 1.
        EXPECT_EQ(ValidWordElsewhere(vrcft_name), 1u);
        EXPECT_EQ(ValidWordElsewhere(vrcft_name + ".global"), 1u);
        EXPECT_EQ(ValidWordElsewhere(environment.memmap_name), 1u);
        EXPECT_TRUE(
            testsupport::WaitFor([] { return OnScreen(kLeftEyeWindow) && OnScreen(kRightEyeWindow); }, 10s));
        EXPECT_TRUE(testsupport::WaitFor([&] { return !FindProcessIds(watcher.overlay_name).empty(); }));
        EXPECT_EQ(control.waiting_for_steamvr.load(), 0);

        // After the stop, the test checks that the records read valid = 0, both windows are gone,
        // the watcher has stopped and the overlay process has ended.
        StopAndJoinRuntime(control);
        EXPECT_EQ(control.running.load(), 0);
        EXPECT_EQ(ValidWordElsewhere(vrcft_name), 0u);
        EXPECT_EQ(ValidWordElsewhere(environment.memmap_name), 0u);
        EXPECT_TRUE(testsupport::WaitFor(
            [] { return !OnScreen(kLeftEyeWindow) && !OnScreen(kRightEyeWindow); }, 10s));
        EXPECT_FALSE(watcher.running.load());
        EXPECT_TRUE(FindProcessIds(watcher.overlay_name).empty());
        // Whatever was still on its way before the stop.
        while (peer.Receive(100ms)) {
        }
    }
    // Cleanup that the runtime's own stop leaves undone: the fake server, the viewer host, the
    // three shared-memory names and the log file.
    server.Kill();
    ViewerHost::Instance().Shutdown();
    for (const auto& name : {vrcft_name, vrcft_name + ".global", environment.memmap_name})
        platform::RemoveSharedMemory(name);
    LogFile.Close();
}

}  // namespace
