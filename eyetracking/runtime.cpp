/*
 * Runs the eye-tracking runtime's thread. RunLoop builds a RuntimeLoop from an environment, calls
 * Start once, and then calls Pass until it returns false. ExitSteps always follows, even after an
 * exception. Start creates the camera, engine, frustum, shared-memory publisher and outputs, which
 * ApplyConfig and Pass then dereference, so Start must come first. Each Pass reads one frame, runs
 * the model on the chosen halves, and feeds one sample to the shared memory and then to the
 * enabled outputs. It re-applies the config whenever config_changed was set.
 */
#include "eyetracking/runtime.h"

#include <algorithm>
#include <thread>

#include "core/run_state.h"
#include "core/texts.h"
#include "core/ui_shared.h"
#include "eyetracking/outputs.h"
#include "eyetracking/runtime_log.h"
#include "platform/dynamic_library.h"
#include "steamvr/steamvr_watcher.h"

namespace eyetracking {
namespace {

// This is the watcher used when the environment supplies none, so watcher_ can always be a
// reference.
NoSteamVRWatcher no_watcher;

// The wall clock is used for sample time stamps; NowMs is steady time from first use and only
// paces log lines.
std::int64_t UnixMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UI_Run_State& StateOf(const RuntimeEnvironment& environment) {
    // A null state falls back to the program's global ui_run_state.
    return environment.state ? *environment.state : ui_run_state;
}

}  // namespace

// The function-local statics are built once on the first call, so every call returns the same
// environment and any changes to it persist.
RuntimeEnvironment& DefaultRuntimeEnvironment() {
    static SteamVRWatcherSeam program_watcher(steamvr_watcher);
    static RuntimeEnvironment environment = [] {
        RuntimeEnvironment e;
        e.watcher = &program_watcher;
        e.make_outputs = MakeRuntimeOutputs;
        return e;
    }();
    return environment;
}

RuntimeLoop::RuntimeLoop(EyeTrackingRuntimeControl& control, RuntimeEnvironment& environment)
    : control_(control),
      environment_(environment),
      watcher_(environment.watcher ? *environment.watcher : static_cast<WatcherSeam&>(no_watcher)) {}

// exited_ makes this a no-op after RunLoop's explicit ExitSteps.
RuntimeLoop::~RuntimeLoop() { ExitSteps(); }

bool RuntimeLoop::GateOpen() const { return SteamVRPresenceGate(StateOf(environment_), watcher_); }

void RuntimeLoop::Sleep(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

void RuntimeLoop::Start() {
    auto capture = environment_.make_capture ? environment_.make_capture() : MakeOpenCvCapture();
    VideoDeviceLister lister = environment_.list_devices;
    if (!lister) {
        const std::filesystem::path root = environment_.sysfs_root;
        // root is captured by value, so the lister does not depend on the environment after Start.
        lister = [root] { return platform::ListVideoDevices(root); };
    }
    camera = std::make_unique<CameraManager>(control_, std::move(capture), std::move(lister),
                                             [this] { return GateOpen(); }, environment_.timings.camera);
    engine = std::make_unique<InferenceEngine>(environment_.ort_libraries);
    frustum = std::make_unique<FrustumData>();
    memmap = std::make_unique<MemmapPublisher>();
    memmap->name = environment_.memmap_name;
    if (environment_.make_outputs) outputs = environment_.make_outputs();
    SnapshotConfig(config);
    // ApplyConfig needs every object created above, since it dereferences camera, engine, frustum
    // and memmap without checks.
    ApplyConfig();
    LogLine("RunLoop started.");
    last_active_ms_ = NowMs();
}

void RuntimeLoop::ApplyConfig() {
    RuntimeOutput* const chain[] = {outputs.vrcft.get(), outputs.vrchat.get(), outputs.viewer.get()};
    const bool wanted[] = {config.vrcft, config.vrchat, config.viewer};
    // When disabled, everything except the engine is closed, the outputs in the order vrchat,
    // viewer, vrcft.
    if (!config.enabled) {
        camera->Shutdown();
        for (RuntimeOutput* output : {outputs.vrchat.get(), outputs.viewer.get(), outputs.vrcft.get()})
            if (output) output->Close();
        memmap->writer.Close();
        watcher_.Stop();
        return;  // the engine keeps its model
    }
    LogLine("ApplyConfig: enabled=true model=" + config.model_path);
    // If the camera cannot be opened now, a search for one is started instead of failing.
    if (!camera->Initialize()) camera->StartCameraSearch();
    if (!config.model_path.empty()) {
        std::string error;
        // A load failure returns before the memmap, the outputs and the watcher are touched. Pass
        // then rests until the config changes.
        if (!engine->LoadModel(config.model_path, error)) {
            std::lock_guard lock(control_.control_mutex);
            control_.model_failed.exchange(1);
            LogLine("ApplyConfig model load failed: " + error);
            return;
        }
        // A successful load clears an earlier failure before the frustum is tried.
        control_.model_failed.exchange(0);
        control_.model_loaded.exchange(1);
        if (!frustum->Load(error)) {
            std::lock_guard lock(control_.control_mutex);
            control_.frustum_failed.exchange(1);
            LogLine("ApplyConfig frustum load failed: " + error);
            return;
        }
        control_.frustum_failed.exchange(0);
    }
    // Open failures are only logged. The writer stays unmapped, so MemmapPublisher::Process
    // returns at once.
    if (config.memmap) {
        switch (memmap->writer.Open(memmap->name, MemmapRecordWriter::Sharing::PerUser)) {
            case MemmapRecordWriter::OpenResult::Ok: LogLine("ApplyConfig memmap init OK."); break;
            case MemmapRecordWriter::OpenResult::CannotCreate:
                LogLine("ApplyConfig memmap init failed: Failed to create memmap.");
                break;
            case MemmapRecordWriter::OpenResult::CannotMap:
                LogLine("ApplyConfig memmap init failed: Failed to map view.");
                break;
        }
    } else {
        memmap->writer.Close();
    }
    for (int i = 0; i < 3; ++i) {
        if (!chain[i]) continue;
        // Each existing output is either applied or closed to match its flag, so switching one off
        // releases it.
        if (wanted[i]) chain[i]->Apply(config, *frustum);
        else chain[i]->Close();
    }
    control_.directml_active.exchange(engine->directml_active);
    watcher_.Start();
}

bool RuntimeLoop::Pass() {
    if (control_.stop.load() == 1) return false;
    // A library of the program's folder was refused (the camera's, the engine's or the viewer's,
    // on whichever thread loaded it): the run lacks it until the utility restarts, and says so.
    if (!update_said_ && platform::ProgramFolderRefusedALoad()) {
        update_said_ = true;
        LogLine("The utility was updated while it ran: what it had not loaded yet needs a restart.");
        std::lock_guard lock(control_.control_mutex);
        control_.last_error = GetPhrase(Phrase::UpdateNeedsRestart);
    }
    const double now = NowMs();
    // With the default period of 15000 ms, "RunLoop active." appears at most every 15 seconds.
    if (now - last_active_ms_ >= environment_.timings.active_line_period_ms) {
        LogLine("RunLoop active.");
        last_active_ms_ = now;
    }
    // Each budget counter lets through only its first 5 lines of the run.
    Budgeted(ticks_logged_, "Loop tick.");
    // exchange reads and clears the flag in one step, so a change made during the reload triggers
    // another reload on the next pass.
    if (config_changed.exchange(0) == 1) {
        LogLine("Config changed, reloading runtime.");
        SnapshotConfig(config);
        ApplyConfig();
    }
    // The flag is cleared on every pass and set again only while the gate stays closed.
    control_.waiting_for_steamvr.exchange(0);
    if (!config.enabled || control_.frustum_failed.load() || control_.model_failed.load()) {
        // Nothing to do until the config changes or the run is stopped (each ends the rest at
        // once), or until the next activity line is due.
        const double due_ms = last_active_ms_ + environment_.timings.active_line_period_ms - NowMs();
        RestRuntime(control_, std::chrono::steady_clock::now() +
                                  std::chrono::microseconds(static_cast<std::int64_t>(std::max(due_ms, 1.0) * 1000)));
        return true;
    }
    if (!GateOpen()) {
        // While waiting for SteamVR, the camera keeps searching, so it is ready when the gate
        // opens.
        camera->StartCameraSearch();
        control_.waiting_for_steamvr.exchange(1);
        Sleep(environment_.timings.steamvr_wait);
        return true;
    }

    cv::Mat frame;
    bool fault = false;
    SehGuard(&fault, [&] { camera->ReadFrame(frame); });
    // fault reports a fault caught by the guard during the read. Either a fault or an empty frame
    // backs off for no_frame_sleep.
    if (fault || frame.empty()) {
        Budgeted(invalid_logged_, "Frame invalid: empty frame");
        Sleep(environment_.timings.no_frame_sleep);
        return true;
    }
    const int width = frame.cols, height = frame.rows;
    Budgeted(frames_logged_, [&] { return "Frame acquired: " + std::to_string(width) + "x" + std::to_string(height); });
    if (width < 1 || height < 1) {
        Budgeted(invalid_logged_, [&] {
            return "Frame invalid: width/height <= 0 (" + std::to_string(width) + "x" + std::to_string(height) + ")";
        });
        return true;
    }
    // The frame holds both eyes side by side. A width of 1280 splits into columns 0 to 640 and 640
    // to 1280, and the halves share the frame's pixels.
    if (width % 2 != 0) {
        Budgeted(invalid_logged_, [&] { return "Frame invalid: width not even (" + std::to_string(width) + ")"; });
        return true;
    }
    const cv::Mat left_half = frame.colRange(0, width / 2);
    const cv::Mat right_half = frame.colRange(width / 2, width);

    EyeResult left, right;
    auto run = [&](const cv::Mat& half, int eye, EyeResult& out, const char* fault_line) {
        EyeResult result;
        bool failed = false;
        SehGuard(&failed, [&] { result = engine->RunEye(half, eye); });
        if (failed) {
            Budgeted(faults_logged_, fault_line);
            return false;
        }
        out = result;
        return true;
    };
    // With only one eye enabled, its result is copied to the other. With neither enabled, no
    // sample is made.
    if (config.left_eye && config.right_eye) {
        if (!run(left_half, 0, left, "SEH during RunEye (left).")) return true;
        if (!run(right_half, 1, right, "SEH during RunEye (right).")) return true;
    } else if (config.left_eye) {
        if (!run(left_half, 0, left, "SEH during RunEye (left only).")) return true;
        right = left;
    } else if (config.right_eye) {
        if (!run(right_half, 1, right, "SEH during RunEye (right only).")) return true;
        left = right;
    } else {
        return true;
    }
    // A NaN would stay in every filter it reaches and mark every later sample valid.
    if (!left.valid || !right.valid) {
        Budgeted(invalid_logged_, "Frame invalid: model output not finite");
        return true;
    }

    EyeTrackingData sample;
    sample.left_x = left.x;
    sample.left_y = left.y;
    sample.right_x = right.x;
    sample.right_y = right.y;
    sample.left_openness = 1.0f;
    sample.right_openness = 1.0f;
    sample.aux_value = 0.8f;
    sample.left_flag_prob = left.probability;
    sample.right_flag_prob = right.probability;
    // An eye counts as closed only when its probability is strictly above the threshold.
    sample.left_closed = left.probability > config.flag_threshold;
    sample.right_closed = right.probability > config.flag_threshold;
    sample.timestamp_ms = UnixMilliseconds();
    // The frame may be the capture's own buffer, refilled by the next read. Only the viewer
    // shows the images: without it no output reads them, and a frame copies nothing.
    if (config.viewer && outputs.viewer) {
        CopyGrey(left_half, sample.left_image);
        CopyGrey(right_half, sample.right_image);
    }

    if (config.memmap) {
        // The shared-memory record is written before the outputs and receives the raw sample.
        SehGuard(&fault, [&] { memmap->Process(sample, *frustum); });
        if (fault) {
            Budgeted(faults_logged_, "SEH during MemmapPublisher::Process.");
            return true;
        }
    }
    struct Stage {
        bool on;
        RuntimeOutput* output;
        const char* fault_line;
    };
    const Stage stages[] = {
        {config.vrcft, outputs.vrcft.get(), "SEH during VRCFTPublisher::OnData."},
        {config.vrchat, outputs.vrchat.get(), "SEH during VRChatPublisher::OnData."},
        {config.viewer, outputs.viewer.get(), "SEH during Viewer::OnData."},
    };
    // Stages run in the order vrcft, vrchat, viewer. A fault in one stage skips the rest for this
    // sample, and a null publisher skips only that stage.
    for (const Stage& stage : stages) {
        Publisher* publisher = stage.on && stage.output ? stage.output->publisher() : nullptr;
        if (!publisher) continue;
        SehGuard(&fault, [&] { publisher->Push(sample); });
        if (fault) {
            Budgeted(faults_logged_, stage.fault_line);
            return true;
        }
    }
    return true;
}

void RuntimeLoop::RecordException(std::exception_ptr error) {
    std::string message;
    bool standard = false;
    // Rethrowing is how the exception's type is tested. Anything not derived from std::exception
    // gets the generic text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
        standard = true;
    } catch (...) {
    }
    {
        std::lock_guard lock(control_.control_mutex);
        // last_error is written under control_mutex, like the other writers in this file.
        control_.last_error = standard ? message : "Unknown eyetracking runtime exception.";
    }
    LogLine(standard ? "RunLoop exception: " + message : std::string("RunLoop exception: unknown."));
}

void RuntimeLoop::ExitSteps() {
    if (exited_) return;
    exited_ = true;
    // An exception here must not end the process: each step is guarded on its own, and an
    // object that was never created is skipped.
    auto step = [this](auto&& action) {
        try {
            action();
        } catch (...) {
            RecordException(std::current_exception());
        }
    };
    // The order is the memmap, vrcft, viewer and vrchat, then the camera, the watcher and the
    // engine. Each step is attempted regardless of the one before.
    step([&] {
        if (memmap) memmap->writer.Close();
    });
    step([&] {
        if (outputs.vrcft) outputs.vrcft->Close();
    });
    step([&] {
        if (outputs.viewer) outputs.viewer->Close();
    });
    step([&] {
        if (outputs.vrchat) outputs.vrchat->Close();
    });
    step([&] {
        if (camera) camera->Shutdown();
    });
    step([&] { watcher_.Stop(); });
    step([&] {
        if (engine) engine->Release();
    });
    // The flags are cleared only after every release step, so running reads 1 until the run's
    // objects are closed.
    control_.waiting_for_steamvr.exchange(0);
    control_.running.exchange(0);
    ui_shared.Wake();  // the frame loop shows the error and starts the next run
}

void RunLoop(EyeTrackingRuntimeControl* control, RuntimeEnvironment& environment) {
    // Each run starts with an emptied runtime log.
    ResetLog();
    RegisterSehLogger();
    {
        // The inner scope destroys the loop before the fatal-signal logger is removed. Its
        // destructor finds exited_ set and does nothing.
        RuntimeLoop loop(*control, environment);
        try {
            loop.Start();
            while (loop.Pass()) {
            }
        } catch (...) {
            // An exception from Start or from any Pass is logged, recorded as the run's error and
            // ends the loop.
            LogThrownException();
            loop.RecordException(std::current_exception());
        }
        loop.ExitSteps();
    }
    UnregisterSehLogger();
}

// This overload runs with the program's default environment.
void RunLoop(EyeTrackingRuntimeControl* control) { RunLoop(control, DefaultRuntimeEnvironment()); }

bool StartRuntime(EyeTrackingRuntimeControl& control) {
    // The thread body given to StartRuntime runs the program's default environment.
    return StartRuntime(control, [](EyeTrackingRuntimeControl* c) { RunLoop(c); });
}

}  // namespace eyetracking
