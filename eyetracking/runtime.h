#pragma once
// The eye-tracking runtime: the body of the runtime's thread. It owns the camera, the
// inference engine, the frustum data and the outputs, applies the config whenever it
// changes, and in each pass reads one frame, runs the model on each enabled eye and hands
// one sample to the enabled outputs. No pacing of its own: it runs at camera rate.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eyetracking/camera.h"
#include "eyetracking/config.h"
#include "eyetracking/geometry.h"
#include "eyetracking/inference.h"
#include "eyetracking/publisher.h"
#include "eyetracking/runtime_log.h"
#include "eyetracking/steamvr_presence.h"

struct UI_Run_State;

namespace eyetracking {

// An output that takes the runtime's samples through its Publisher stage (VRCFaceTracking,
// VRChat, viewer).
class RuntimeOutput {
public:
    virtual ~RuntimeOutput() = default;
    // ApplyConfig with this output switched on: open, take the settings, reset the filters,
    // copy the frustum data.
    virtual void Apply(const EyeTrackingConfig& config, const FrustumData& frustum) = 0;
    // Switched off, and the runtime's exit steps.
    virtual void Close() = 0;
    // The output's stage; null while it has none.
    virtual Publisher* publisher() = 0;
};

// The outputs in the order the runtime serves them after the shared-memory record.
struct RuntimeOutputs {
    std::unique_ptr<RuntimeOutput> vrcft;
    std::unique_ptr<RuntimeOutput> vrchat;
    std::unique_ptr<RuntimeOutput> viewer;
};

struct RuntimeTimings {
    std::chrono::milliseconds steamvr_wait{1000};   // the presence gate is closed
    std::chrono::milliseconds no_frame_sleep{5};    // no picture from the camera
    double active_line_period_ms = 15000;           // "RunLoop active."
    CameraTimings camera;
};

// What a run is built from. The program uses DefaultRuntimeEnvironment(); tests build their own.
struct RuntimeEnvironment {
    UI_Run_State* state = nullptr;     // the presence gate's settings; the program's state when null
    WatcherSeam* watcher = nullptr;    // the SteamVRWatcher; none seen running when null
    std::function<std::unique_ptr<CaptureDevice>()> make_capture;  // OpenCV's capture when empty
    std::filesystem::path sysfs_root = "/sys";
    VideoDeviceLister list_devices;    // the video devices under sysfs_root when empty
    std::vector<std::filesystem::path> ort_libraries = DefaultOrtLibraryCandidates();
    std::string memmap_name = kEyeTrackingMemmapName;
    std::function<RuntimeOutputs()> make_outputs;  // no outputs beyond the shared memory when empty
    RuntimeTimings timings;
};

RuntimeEnvironment& DefaultRuntimeEnvironment();

// One run of the runtime, split in the steps RunLoop takes (also the benchmark's harness).
class RuntimeLoop {
public:
    RuntimeLoop(EyeTrackingRuntimeControl& control, RuntimeEnvironment& environment);
    ~RuntimeLoop();

    // Creates the objects, takes the config, applies it and writes "RunLoop started.".
    void Start();
    // One pass; false once stop was seen.
    bool Pass();
    void ApplyConfig();
    // Releases the outputs, the camera, the watcher and the engine, then clears running.
    // Each step runs even when one before it failed.
    void ExitSteps();
    // Records an exception that ended the run (or broke an exit step).
    void RecordException(std::exception_ptr error);

    EyeTrackingConfig config;
    std::unique_ptr<CameraManager> camera;
    std::unique_ptr<InferenceEngine> engine;
    std::unique_ptr<FrustumData> frustum;
    std::unique_ptr<MemmapPublisher> memmap;
    RuntimeOutputs outputs;

private:
    bool GateOpen() const;
    // Writes a line while its budget lasts; the text is only built then.
    template <class MakeText>
    void Budgeted(int& used, MakeText&& make_text) {
        if (used >= 5) return;
        ++used;
        LogLine(make_text());
    }
    void Budgeted(int& used, const char* text) {
        Budgeted(used, [text] { return std::string(text); });
    }
    void Sleep(std::chrono::milliseconds period);

    EyeTrackingRuntimeControl& control_;
    RuntimeEnvironment& environment_;
    WatcherSeam& watcher_;
    double last_active_ms_ = 0;
    int ticks_logged_ = 0;
    int frames_logged_ = 0;
    int invalid_logged_ = 0;
    int faults_logged_ = 0;
    bool exited_ = false;
    bool update_said_ = false;
};

// The runtime's thread body.
void RunLoop(EyeTrackingRuntimeControl* control);
void RunLoop(EyeTrackingRuntimeControl* control, RuntimeEnvironment& environment);

// The frame loop's start with the program's RunLoop.
bool StartRuntime(EyeTrackingRuntimeControl& control);

}  // namespace eyetracking
