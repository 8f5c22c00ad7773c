/*
 * Runs the window's frame loop: FrameLoop::start runs the start-up steps once, checking
 * shared_.running before each, then run repeats pass until that flag clears. Each pass updates eye
 * tracking, events and the headset's identity, then either rests while the window is idle or draws
 * a frame: banner, restart request, timed jobs, any requested popup and the page for the device's
 * mode, then ends the frame and rests for its pacing. Everything outside ImGui goes through the
 * FrameServices callbacks. NullFrameServices gives inert ones for tests, and UI::frame_services
 * replaces them with GLFW, OpenGL and program calls. Values also touched on other threads are read
 * or written under state_.guard.
 */
#include "ui/frame_loop.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/app_constants.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/camera_dfu.h"
#include "device/fan_generation.h"
#include "device/firmware_image.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "eyetracking/runtime.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "steamvr/environment_checks.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_settings.h"
#include "steamvr/steamvr_tools.h"
#include "ui/model_list.h"
#include "ui/texture_cache.h"
#include "ui/toasts.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

// True while a refresh, IPD or flash job runs, while settings are being saved to the headset,
// while the headset is in bootloader or fault mode, or while dfu_state is 1. A busy pass is never
// idle and always counts as active.
bool JobBusy(const UiShared& shared, std::uint32_t device_mode, std::uint32_t dfu_state) {
    return shared.refresh_job_busy || shared.ipd_job_busy || shared.flash_job_busy || shared.saving_to_headset ||
           device_mode == static_cast<std::uint32_t>(DeviceMode::Bootloader) ||
           device_mode == static_cast<std::uint32_t>(DeviceMode::Fault) || dfu_state == 1;
}

// Idle needs no job and either a minimised window or one hidden to the tray and not visible.
// Example: busy false, iconified false, hidden true, visible false gives true; the same with
// visible true gives false.
bool WindowIdle(bool busy, bool iconified, bool hidden_to_tray, bool visible) {
    return !busy && (iconified || (hidden_to_tray && !visible));
}

// Reads the IO left by the previous frame: any pointer movement, wheel turn, held mouse button or
// key, or typed character counts as input.
bool InputArrived(const ImGuiIO& io) {
    const auto any = [](const auto& held) { return std::find(std::begin(held), std::end(held), true) != std::end(held); };
    // Both the delta and the position against its previous value are tested, so a position change
    // with a zero delta still counts.
    const bool moved = io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MousePos.x != io.MousePosPrev.x ||
                       io.MousePos.y != io.MousePosPrev.y;
    return moved || io.MouseWheel != 0 || io.MouseWheelH != 0 || any(io.MouseDown) || any(io.KeysDown) ||
           !io.InputQueueCharacters.empty();
}

// The active pair is {1, 1} and the other is {4, 100}; both swap_interval and sleep_ms are larger
// when inactive, so a quiet window swaps less often and rests longer after each frame.
FramePacing PacingFor(bool active) { return active ? FramePacing{1, 1} : FramePacing{4, 100}; }

// The time one swap interval takes is 1'000'000 × interval / hz microseconds. Example: interval 1
// at 60 Hz is 16666 µs, so after 10000 µs the rest is 6666 µs; interval 4 gives 66666 µs. The
// 64-bit constant keeps the product from overflowing int.
std::chrono::microseconds SwapPacingRest(std::chrono::microseconds since_last_swap, int swap_interval,
                                         int refresh_hz) {
    // A zero or negative interval means no pacing, so there is no rest.
    if (swap_interval <= 0) return std::chrono::microseconds(0);
    // An unknown refresh rate (0 or less) is taken as 60 Hz.
    const int hz = refresh_hz > 0 ? refresh_hz : 60;
    const std::chrono::microseconds due(1'000'000LL * swap_interval / hz);
    return since_last_swap >= due ? std::chrono::microseconds(0) : due - since_last_swap;
}

void SwapPacer::present(const Hooks& hooks, int swap_interval, int refresh_hz) {
    // Held before the swap (a rest after it lets a late frame's successor follow at once), from
    // when the previous swap was asked for or, where that swap was slow to put its picture up,
    // from its return. A swap that waited for the refresh returned at it: the hold ends a
    // margin before the next refresh and the swap's own wait does the rest, so no refresh is
    // missed.
    constexpr std::chrono::microseconds kReturnMargin(1000);
    const Clock::time_point now = hooks.now();
    // The first present has no previous swap, so it swaps at once.
    if (last_swap_ != Clock::time_point{}) {
        // Example at 60 Hz and interval 1: the previous swap was asked for at 0 ms and returned at
        // 16 ms, and now is 20 ms. Then since is max(0, 15) = 15 ms, 5 ms have passed, and the
        // hold lasts about 11.7 ms, ending near 31.7 ms, just before the 33.3 ms refresh.
        const Clock::time_point since = std::max(last_swap_, last_return_ - kReturnMargin);
        const auto rest = SwapPacingRest(std::chrono::duration_cast<std::chrono::microseconds>(now - since),
                                         swap_interval, refresh_hz);
        if (rest.count() > 0) hooks.wait_until(now + rest);
    }
    // Taken after the hold, so last_swap_ marks when the swap was asked for and not when the frame
    // began.
    last_swap_ = hooks.now();
    hooks.swap();
    // Recorded after the swap returns; the next present uses it when the swap waited for the
    // refresh.
    last_return_ = hooks.now();
}

// Returns the first kind in the fixed priority order whose condition holds and which the user has
// not dismissed, or 0 for no banner. Example: the program file was replaced but 9 is dismissed,
// and the cameras were not found: the result is 3.
std::uint32_t ChooseBanner(const BannerConditions& c, const std::vector<std::int32_t>& dismissed) {
    // The list order is the priority; the kind numbers do not follow it.
    const std::pair<std::uint32_t, bool> order[] = {
        {9, c.program_file_replaced},
        {2, c.app_version_mismatch},     {8, c.extended_display},          {3, c.cameras_not_detected},
        {1, c.steamvr_warnings},         {4, c.eyetracking_without_gpu},   {5, c.cameras_failed},
        {7, c.eyetracking_data_unusable}, {6, c.model_not_loaded},
    };
    for (const auto& [kind, holds] : order) {
        if (holds && std::find(dismissed.begin(), dismissed.end(), static_cast<std::int32_t>(kind)) == dismissed.end())
            return kind;
    }
    return 0;
}

namespace {

// A page by its name only: the null services' pages, so tests see where the dispatch went.
void page_name_only(const std::string& page) {
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.7f, 0.7f, 0.7f, 1));
    // Shown in brackets and grey, for instance "[main]".
    centered_text("[" + page + "]");
    ImGui::PopStyleColor();
}

}  // namespace

// Every callback is inert or returns a fixed value. begin_frame and end_frame still call
// ImGui::NewFrame and ImGui::Render, so each frame stays balanced. now_seconds and sleep_ms use
// the real clock and a real sleep. wait_events is left empty, so rest falls back to sleep_ms.
FrameServices NullFrameServices() {
    FrameServices s;
    s.poll_events = [] {};
    s.iconified = [] { return false; };
    s.visible = [] { return true; };
    s.content_scale = [](float& x, float& y) { x = y = 1.0f; };
    s.apply_scale = [] {};
    s.begin_frame = [] { ImGui::NewFrame(); };
    // Reports a window as always present, so a pass with the null services always goes on to draw.
    s.ensure_window = [] { return true; };
    s.release_window = [] {};
    s.end_frame = [](int) { ImGui::Render(); };
    s.now_seconds = [] { return NowSeconds(); };
    s.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    s.message_box = [](const std::string&, const std::string&) {};
    s.toast = [](const std::string&, const std::string&, std::function<void()>) {};
    s.open_url = [](const std::string&) {};
    s.start_runtime = [](eyetracking::EyeTrackingRuntimeControl&) { return false; };
    s.install_model_callbacks = [] {};
    s.rebuild_model_list = [] {};
    s.set_testing_token = [](const std::string&) {};
    s.select_stored_model = [](const std::string&) { return false; };
    s.detect_system_language = [] { return 1; };
    s.locate_lighthouse_console = [] {};
    s.load_firmware_image = [] { return true; };
    s.read_dfu_file_version = [] { return true; };
    s.setup_hint_toasts = [] {};
    s.start_fan_generation_test = [] {};
    s.set_headset_mic_volume = [] {};
    s.steamvr_checks = [] {};
    s.is_app_version_mismatch = [] { return false; };
    s.is_program_file_replaced = [] { return false; };
    s.restart_program = [] { return false; };
    s.detect_extended_display = [] {};
    s.model_files_fetched = [] { return false; };
    s.start_fetch_user_files = [] {};
    s.banner_labels = [](std::uint32_t) { return BannerLabels{}; };
    s.draw_page = page_name_only;
    s.popups = [] {};
    return s;
}

// shared_ is bound to ui.shared, and the services are moved in.
FrameLoop::FrameLoop(UI& ui, UI_Run_State& state, HeadsetDevice& device,
                     eyetracking::EyeTrackingRuntimeControl& runtime, FrameServices services)
    : ui_(ui), shared_(ui.shared), state_(state), device_(device), runtime_(runtime), services_(std::move(services)) {}

// Besides clamping both axes, it writes the horizontal scale to UiScale. Each call, including the
// periodic ones, therefore updates the global scale at once, while scale_changed alone decides
// when the fonts are rebuilt.
void FrameLoop::read_content_scale(float& x, float& y) {
    services_.content_scale(x, y);
    // As at start-up: 0 or NaN would rebuild the fonts at a scale they cannot have.
    x = ClampScale(x);
    y = ClampScale(y);
    UiScale = x;
}

bool FrameLoop::start() {
    // Each step asks for the stop before it begins: a stop during the start (a box of it
    // included) leaves the rest undone.
    const auto stopped = [this] { return !shared_.running; };
    std::error_code ec;
    // 1. The settings, or their defaults written out. Only a missing file gets the defaults:
    // whatever else is at the name (a folder, a file we may not read) is said, not written over.
    if (stopped()) return false;
    // The error_code form does not throw. Only not_found leads to writing defaults; any other
    // status goes through LoadSettings.
    if (std::filesystem::status(state_.settings_file, ec).type() == std::filesystem::file_type::not_found) {
        SaveSettings(state_);
    } else if (!LoadSettings(state_)) {
        services_.message_box(GetText(1), GetText(87));
    }
    // 2.-4. The model service and the model store.
    if (stopped()) return false;
    services_.install_model_callbacks();
    services_.rebuild_model_list();
    // A stored token is handed to the model service only when one is saved.
    if (!state_.et_user_token.empty()) services_.set_testing_token(state_.et_user_token);
    // 5.
    const std::uint64_t now = services_.now_seconds();
    // Both timers start here, so the training limit and the file polling in periodic_jobs count
    // from start-up.
    state_.training_start = now;
    state_.last_files_poll = now;
    // 6.
    if (stopped()) return false;
    // The model service's callbacks (already installed) may clear the selection on their thread.
    std::string selected;
    {
        std::lock_guard lock(state_.guard);
        selected = state_.et_selected_model;
    }
    if (!selected.empty() && selected.find("s3://") == std::string::npos && !services_.select_stored_model(selected)) {
        std::lock_guard lock(state_.guard);
        state_.model_path = selected;
    }
    // 7. The language, detected from the system the first time.
    if (stopped()) return false;
    // A locale of 0 means none has been chosen: the system's language is detected once and saved,
    // and later starts use the saved one.
    if (state_.active_locale == 0) {
        state_.active_locale = services_.detect_system_language();
        SaveSettings(state_);
    }
    SetLanguage(state_.active_locale);
    // 8. The window's scale.
    if (stopped()) return false;
    float x = 1, y = 1;
    read_content_scale(x, y);
    state_.content_scale_x = x;
    state_.content_scale_y = y;
    Log() << "Updated window scale: " << x << " x " << y << std::endl;
    // 9. SteamVR's lighthouse tool.
    if (stopped()) return false;
    services_.locate_lighthouse_console();
    // 10., 11. The firmware files; a missing file shows nothing.
    if (stopped()) return false;
    // An error while checking counts as no file, so nothing is loaded and no box is shown.
    state_.firmware_file_present = std::filesystem::is_regular_file(state_.firmware_file, ec);
    if (state_.firmware_file_present && !services_.load_firmware_image())
        services_.message_box(GetText(2), GetText(87));
    if (stopped()) return false;
    state_.camera_firmware_file_present = std::filesystem::is_regular_file(state_.camera_firmware_file, ec);
    if (state_.camera_firmware_file_present && !services_.read_dfu_file_version())
        services_.message_box(GetText(3), GetText(87));
    // 12., 13.
    shared_.pending_refresh_code = -1;
    // A stop during the last steps still returns false, so run draws no frame.
    return shared_.running;
}

void FrameLoop::run() {
    // A start that was stopped returns without drawing a frame.
    if (!start()) return;
    while (shared_.running) pass();
    shared_.running = false;
}

void FrameLoop::eyetracking_step() {
    // Only for the eye-tracking model. The runtime is started on any pass that finds it not
    // running, so a failed start is tried again on the next pass.
    if (state_.model_is_et) {
        eyetracking::UpdateConfig(state_);
        if (runtime_.running.load() == 0) services_.start_runtime(runtime_);
        if (state_.et_enabled) {
            const std::string error = eyetracking::LastError(runtime_);
            // et_error_shown_ limits this to one box while eye tracking stays enabled; switching
            // it off clears the flag, so the next error after re-enabling is shown again.
            if (!error.empty() && !et_error_shown_) {
                et_error_shown_ = true;
                services_.message_box(error, "Eyetracking Error");
            }
        } else {
            et_error_shown_ = false;
        }
    } else if (runtime_.running.load() != 0) {
        eyetracking::RequestStop(runtime_);
    }
}

void FrameLoop::identity_step(std::uint32_t mode) {
    // A firmware update that never reached the bootloader: the headset dropped off the bus and
    // came back as it was, so nothing will clear the request (and a later bootloader entry
    // would flash by itself).
    if (!state_.firmware_update_requested) {
        firmware_request_saw_disconnect_ = false;
    } else if (device_.disconnected || mode == static_cast<std::uint32_t>(DeviceMode::None)) {
        firmware_request_saw_disconnect_ = true;
    } else if (mode == static_cast<std::uint32_t>(DeviceMode::Normal) && firmware_request_saw_disconnect_) {
        Log() << "Headset returned in normal mode; firmware update request dropped" << std::endl;
        state_.firmware_update_requested = false;
        state_.restarting_to_bootloader = false;
        firmware_request_saw_disconnect_ = false;
    }

    // The identity is read only in normal mode with no firmware request pending. Each missing
    // piece (version, then serial) is asked for and the pass returns, so a later pass goes on once
    // the reply has arrived.
    if (mode != static_cast<std::uint32_t>(DeviceMode::Normal) || state_.firmware_update_requested) return;
    if (device_.firmwareVersion.Get().empty()) {
        device_.RequestVersion();
        return;
    }
    const std::string serial = device_.serial.Get();
    if (serial.empty()) {
        device_.Enqueue(reports::RequestSerial());
        return;
    }
    // A serial not yet in the history is added under the lock, saved, and greeted as a new
    // headset, once per serial.
    if (std::find(state_.hmd_history.begin(), state_.hmd_history.end(), serial) == state_.hmd_history.end()) {
        {
            std::lock_guard lock(state_.guard);
            state_.hmd_history.push_back(serial);
        }
        SaveSettings(state_);
        first_time_headset();
    }
    bool known;
    {
        std::lock_guard lock(state_.guard);
        known = state_.hmd_fan_gen.count(serial) != 0;
    }
    // The fan test starts only when none is running, no fan generation is stored for this serial,
    // and the test has not been given up for the device.
    if (!shared_.fan_test_running && !known && !FanTestGivenUp(device_)) services_.start_fan_generation_test();
}

void FrameLoop::first_time_headset() {
    services_.set_headset_mic_volume();
    // The longer guide text is used only for "VO2E" while the eye-tracking driver is not
    // registered.
    const bool guide = shared_.ModelCode() == "VO2E" && !state_.eyetracking_driver_registered;
    const std::string text = GetText(guide ? 183 : 182);
    const std::string title = "\xF0\x9F\x8E\x89 " + GetText(181);
    UI& ui = ui_;
    // Clicking the toast brings the window back.
    services_.toast(text, title, [&ui] { ui.show_window(); });
}

void FrameLoop::pass() {
    // 1.
    eyetracking_step();
    // 2. Events, then the model code from the serial; an empty code keeps the model flags.
    services_.poll_events();
    // Read on every pass; an empty code leaves both model flags as they were.
    const std::string code = device_.GetModelCode();
    shared_.SetModelCode(code);
    if (!code.empty()) {
        state_.model_is_gen2 = code == "VO2E" || code == "VO2";
        state_.model_is_et = code == "VO2E";
    }
    // 3.
    const std::uint32_t mode = device_.mode.load();
    // Reset on every pass, so an idle pass never reports the previous pass's drawn flag or pacing.
    last_ = PassOutcome{};
    last_.busy = JobBusy(shared_, mode, state_.dfu_state.load());
    const bool visible = services_.visible();
    // A visible window is no longer hidden to the tray, so WindowIdle sees it as shown.
    if (visible) WindowHiddenToTray = false;
    last_.idle = WindowIdle(last_.busy, services_.iconified(), WindowHiddenToTray, visible);
    // Mirrors this pass's idle state into the shared flag.
    shared_.low_activity = last_.idle;
    // 4., 5.
    if (state_.model_is_et && !state_.eyetracking_driver_registered) services_.setup_hint_toasts();
    identity_step(mode);
    // 6. An idle pass draws nothing and runs no timer; it rests until something happens.
    if (last_.idle && shared_.pending_refresh_code == -1) {
        release_hidden_window(visible);
        rest(kIdleWaitMs);
        return;
    }
    // A start into the tray has no window until its first drawn pass.
    if (!services_.ensure_window()) return;
    // A drawn pass restarts the hidden-window timer, so a later hide waits the full period before
    // the window is released.
    hidden_idle_since_.reset();
    window_released_ = false;
    // 7. From the previous frame: this one has not begun.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The first frame has no hover to read yet; drawn at the active pace, what settles after
    // it is not an idle rest away. A pointer resting over the window is no activity: the frame
    // after its last move has drawn all that the hover changes.
    last_.active = !drawn_before_ || last_.busy ||
                   (ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow | ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                                           ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                    InputArrived(g.IO)) ||
                   g.OpenPopupStack.Size > g.BeginPopupStack.Size;
    // A popup that was opened but not yet begun also makes the frame active, so it appears at the
    // fast pace.
    last_.pacing = PacingFor(last_.active);
    last_.drawn = true;
    drawn_before_ = true;
    // 8.
    if (state_.scale_changed) {
        services_.apply_scale();
        state_.scale_changed = false;
    }
    // 9., 10.
    services_.begin_frame();
    // Read once, so the window size and the four roundings agree within the frame.
    const float scale = UiScale;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // The one window covers the program's logical size times the scale; it is ended in draw_page.
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(ui_.width) * scale, static_cast<float>(ui_.height) * scale));
    ImGui::Begin("##nothing", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground);
    // These four pushes are popped by PopStyleVar(4) in draw_page on every path, so draw_page must
    // run on any pass that gets this far.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3 * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabRounding, 3 * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 3 * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 3 * scale);
    // 11., 12.
    BannerConditions c;
    c.program_file_replaced = state_.program_file_replaced;
    c.app_version_mismatch = state_.app_version_mismatch;
    c.extended_display = state_.extended_display_detected;
    c.cameras_not_detected = device_.cameraPresence == static_cast<std::uint32_t>(CameraPresence::NotFound);
    {
        std::lock_guard lock(state_.guard);  // the SteamVR check replaces the list on its thread
        c.steamvr_warnings = !state_.active_warnings.empty();
    }
    // The missing-GPU banner needs a running runtime with its model loaded and camera up, but
    // DirectML not active.
    c.eyetracking_without_gpu = runtime_.running && runtime_.model_loaded && runtime_.camera_initialized &&
                                !runtime_.directml_active;
    // The three runtime failures count only while eye tracking is enabled.
    c.cameras_failed = state_.et_enabled && runtime_.camera_open_failed;
    c.eyetracking_data_unusable = state_.et_enabled && runtime_.frustum_failed;
    c.model_not_loaded = state_.et_enabled && runtime_.model_failed;
    // The banner chosen is stored in state_ before draw_banner reads it.
    state_.banner = ChooseBanner(c, state_.dismissed_banners);
    draw_banner();
    // 13.
    const int swap_interval = last_.pacing.swap_interval;
    // 14.
    restart_request(mode);
    // 15.
    periodic_jobs(mode);
    // 16.
    if (!state_.popup_request.empty()) {
        // The request is a popup name that is opened once and cleared. Banner buttons from the
        // previous frame and restart_request above set it, so this frame opens the popup.
        ImGui::OpenPopup(state_.popup_request.c_str());
        state_.popup_request.clear();
    }
    // 17.
    draw_page(mode);
    // 18.
    services_.end_frame(swap_interval);
    // The rest comes from this pass's pacing; an idle pass rests kIdleWaitMs instead.
    rest(last_.pacing.sleep_ms);
}

void FrameLoop::rest(int ms) {
    // With wait_events, events can end the rest early; the null services have none, so they sleep
    // the full time.
    if (services_.wait_events) {
        services_.wait_events(ms);
    } else {
        services_.sleep_ms(ms);
    }
}

void FrameLoop::release_hidden_window(bool visible) {
    // A minimised window stays: the task bar shows it, and a click there restores it at once.
    if (!WindowHiddenToTray || visible) {
        hidden_idle_since_.reset();
        return;
    }
    const std::uint64_t now = services_.now_seconds();
    // The first idle pass while hidden starts the clock.
    if (!hidden_idle_since_) hidden_idle_since_ = now;
    // The window is released once, after kReleaseHiddenWindowSeconds hidden; window_released_
    // stops repeats until a drawn pass clears it.
    if (window_released_ || !PeriodPassed(now, *hidden_idle_since_, kReleaseHiddenWindowSeconds)) return;
    services_.release_window();
    window_released_ = true;
}

void FrameLoop::draw_banner() {
    const float scale = UiScale;
    const bool normal = device_.mode.load() == static_cast<std::uint32_t>(DeviceMode::Normal);
    // The banner appears only with a chosen kind, on any page but 2, with the headset in normal
    // mode; otherwise the logo is shown.
    if (state_.banner != 0 && state_.page != 2 && normal) {
        const std::uint32_t kind = state_.banner;
        BannerLabels labels = services_.banner_labels(kind);
        // While a restart is under way, banner 9 offers no button, so the program is not started
        // twice.
        if (kind == 9 && restart_under_way()) labels.button.clear();
        labels.text = shown_text(labels.text);
        labels.button = shown_text(labels.button);
        const float window_width = ImGui::GetWindowWidth();
        const float width = window_width * 0.98f;
        const ImVec2 content = ImGui::GetCursorScreenPos();
        // The bar is 98% of the window width and centred. Example: an 800-pixel window gives a
        // 784-pixel bar inset by 8.
        const ImVec2 top_left(ImGui::GetWindowPos().x + (window_width - width) / 2, content.y);
        const float height = 42 * scale;
        ImGui::GetWindowDrawList()->AddRectFilled(top_left, ImVec2(top_left.x + width, top_left.y + height),
                                                  ImGui::GetColorU32(ImVec4(0.4f, 0, 0, 1)));
        const ImVec2 start = ImGui::GetCursorPos();
        const float left_local = top_left.x - ImGui::GetWindowPos().x;
        ImGui::SetCursorPos(ImVec2(left_local + 15 * scale, start.y));
        // The text area leaves 100 × scale on the right for the close and action buttons.
        const float text_width = width - 100 * scale;
        ImGui::BeginChild("banner", ImVec2(text_width, height), false,
                          ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav);
        ImGui::PushTextWrapPos(text_width);
        const ImVec2 text_size = ImGui::CalcTextSize(labels.text.c_str(), nullptr, false, text_width);
        // Centres the wrapped text vertically: with height 42 and text 14 high, it starts at 14.
        ImGui::SetCursorPosY((height - text_size.y) / 2);
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
        ImGui::TextUnformatted(labels.text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        ImGui::EndChild();

        ImGui::SetCursorPos(ImVec2(left_local + width - 20 * scale, start.y + 2 * scale));
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.55f, 0, 0, 1));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.7f, 0, 0, 1));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.6f, 0, 0, 1));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, -8 * scale));
        const bool close = ImGui::Button("x", ImVec2(15 * scale, 15 * scale));
        ProbeLastItem("x", close);
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(3);
        // A dismissed kind is appended, and ChooseBanner passes over it from the next pass on.
        if (close) state_.dismissed_banners.push_back(static_cast<std::int32_t>(kind));

        if (!labels.button.empty()) {
            ImGui::SameLine();
            const float button_width = ImGui::CalcTextSize(labels.button.c_str()).x;
            // The action button sits after the end of the text (at most the text width) plus half
            // its own width and 5 × scale.
            ImGui::SetCursorPos(ImVec2(left_local + std::min(text_size.x, text_width) + button_width / 2 + 5 * scale,
                                       start.y + 12 * scale));
            const bool pressed = ImGui::Button(labels.button.c_str());
            ProbeLastItem(labels.button.c_str(), pressed);
            if (pressed) {
                // Kinds with no case here have a button that does nothing.
                switch (kind) {
                    case 3: state_.popup_request = "Reinitialize Cameras"; break;
                    case 1: state_.page = 2; break;
                    case 2: state_.popup_request = "Utility Update Fix"; break;
                    case 8: services_.open_url(kExtendedDisplayHelpLink); break;
                    case 9: restart_program(); break;
                    default: break;
                }
            }
        }
        // Moves the cursor below the bar so the page starts after it.
        ImGui::SetCursorPos(ImVec2(start.x, start.y + height));
        return;
    }
    const TextureInfo logo = find_texture("images/logo.png");
    // The logo is drawn at a third of its pixel size times the UI scale, centred in the window.
    const float w = static_cast<float>(logo.width) / 3, h = static_cast<float>(logo.height) / 3;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetWindowWidth() - (w - 10) * scale) / 2);
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(logo.texture)), ImVec2(w * scale, h * scale),
                 ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1));
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
}

void FrameLoop::restart_request(std::uint32_t mode) {
    // The "Restart SteamVR" popup is requested on every pass while a job's progress stays at 100
    // or a restart is needed.
    if (shared_.refresh_job_progress >= 100 || shared_.ipd_job_progress >= 100 || shared_.steamvr_restart_needed) {
        state_.popup_request = "Restart SteamVR";
        const std::int32_t code = shared_.pending_refresh_code;
        // A pending refresh rate is sent only in normal mode and then cleared, so it is sent once;
        // in any other mode it waits.
        if (code != -1 && mode == static_cast<std::uint32_t>(DeviceMode::Normal)) {
            device_.Enqueue(reports::SetRefreshRate(static_cast<std::uint8_t>(code)));
            shared_.pending_refresh_code = -1;
        }
    }
}

void FrameLoop::periodic_jobs(std::uint32_t mode) {
    const std::uint64_t now = services_.now_seconds();
    // The SteamVR checks run on the first pass and then every 15 seconds; the version check every
    // 30, the scale every 3, the display every 20.
    if (!state_.steamvr_checks_done || PeriodPassed(now, state_.last_steamvr_check, 15)) {
        services_.steamvr_checks();
        state_.last_steamvr_check = now;
        state_.steamvr_checks_done = true;
    }
    if (PeriodPassed(now, state_.last_version_check, 30)) {
        const bool replaced = services_.is_program_file_replaced();
        if (replaced && !state_.program_file_replaced)
            Log() << "The program file was replaced under this copy (an update): a restart runs the new one"
                  << std::endl;
        state_.program_file_replaced = replaced;
        // The version file beside a new program file is the new one's: the update is no fault.
        state_.app_version_mismatch = !replaced && services_.is_app_version_mismatch();
        state_.last_version_check = now;
    }
    if (PeriodPassed(now, state_.last_scale_check, 3)) {
        float x = 1, y = 1;
        read_content_scale(x, y);
        // A change is judged by the sum of both axes. It marks scale_changed, which the next drawn
        // pass applies before its frame begins.
        if (x + y != state_.content_scale_x + state_.content_scale_y) {
            state_.content_scale_x = x;
            state_.content_scale_y = y;
            Log() << "Updated window scale: " << x << " x " << y << std::endl;
            state_.scale_changed = true;
        }
        state_.last_scale_check = now;
    }
    if (PeriodPassed(now, state_.last_display_check, 20)) {
        float x = 1, y = 1;
        read_content_scale(x, y);
        // The extended-display check runs only in normal mode.
        if (mode == static_cast<std::uint32_t>(DeviceMode::Normal)) services_.detect_extended_display();
        state_.last_display_check = now;
    }
    if (state_.model_is_et) {
        bool training_ended = false;
        {
            // A fetch may start a new training between the test and the end of the old one.
            std::lock_guard lock(state_.guard);
            // Training ends once TrainingLimitSeconds have passed since training_start; the save
            // happens after the lock is released.
            if (state_.model_training &&
                PeriodPassed(now, state_.training_start, static_cast<std::uint64_t>(AppConstants.TrainingLimitSeconds))) {
                state_.model_training = false;
                training_ended = true;
            }
        }
        if (training_ended) SaveSettings(state_);
        // The user's files are fetched again every ModelFilesPollSeconds while training or until
        // they have been fetched.
        if ((state_.model_training || !services_.model_files_fetched()) &&
            PeriodPassed(now, state_.last_files_poll, static_cast<std::uint64_t>(AppConstants.ModelFilesPollSeconds))) {
            state_.last_files_poll = now;
            services_.start_fetch_user_files();
        }
    }
    // The cameras never showed up in DFU mode: reopen the headset from scratch.
    if (device_.waitingForCameraDfu && PeriodPassed(now, state_.camera_dfu_wait_start, 6)) {
        // Clearing the flag makes this run once per wait, six seconds after it began.
        device_.waitingForCameraDfu = 0;
        services_.message_box(GetText(6), GetText(87));
        state_.camera_update_pending = false;
        state_.dfu_state = 0;
        device_.ForceReconnect();
    }
    // Failed through the job's own stop: a wait it is in ends now, not at its bound.
    if (state_.dfu_state == 1 && PeriodPassed(now, state_.dfu_progress_time, 10)) StopCameraDfuUpdate(state_);
}

void FrameLoop::draw_disconnected() {
    // Everything read from the headset is cleared, so a reconnected headset is read afresh; an
    // empty firmware version makes identity_step ask for it again.
    state_.bootloader_page_reset = true;
    state_.fault_page_reset = true;
    device_.cameraPresence = 0;
    device_.cameraCheckFailures = 0;
    device_.firmwareVersion.Set("");
    device_.cameraFirmwareRevision.Set("");
    device_.statsPhase = 3;
    // -1 marks each usage statistic as not yet read.
    for (auto& stat : device_.usageStats) stat = -1;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    centered_text(GetText(78));
    ImGui::PopStyleColor();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
    const std::string version = shown_text(GetText(169)) + " " + shared_.version_text;
    ImGui::TextUnformatted(version.c_str());
    // No banner without a headset: the notice of an update stands here.
    if (state_.program_file_replaced) {
        ImGui::Spacing();
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
        centered_text_wrapped(GetPhrase(Phrase::ProgramFileReplaced));
        ImGui::PopStyleColor();
        ImGui::Spacing();
        const std::string restart = shown_text(GetPhrase(Phrase::RestartProgram));
        // The restart button is hidden while a started restart is still within its takeover time.
        if (!restart_under_way() && centered_button(restart)) restart_program();
    }
    // The modal is opened on every frame while the bootloader restart is pending.
    if (state_.restarting_to_bootloader) ImGui::OpenPopup("Restarting");
    if (ImGui::BeginPopupModal("Restarting", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(shown_text(GetText(86)).c_str());
        ImGui::EndPopup();
    }
}

void FrameLoop::restart_program() {
    // A second request within the takeover time starts nothing.
    if (restart_under_way()) return;
    if (services_.restart_program()) {
        // The start time lets restart_under_way offer Restart again if this instance keeps
        // running.
        restart_started_ = services_.now_seconds();
        Log() << "Started the new program file: it takes this instance's place" << std::endl;
    } else {
        Log() << "The new program file could not be started; this copy runs on" << std::endl;
    }
}

bool FrameLoop::restart_under_way() {
    // After kRestartTakeoverSeconds without this instance having ended, the restart counts as
    // failed and Restart is offered again.
    if (restart_started_ && PeriodPassed(services_.now_seconds(), *restart_started_, kRestartTakeoverSeconds)) {
        restart_started_.reset();
        Log() << "The new program file has not taken this instance's place; Restart is offered again" << std::endl;
    }
    return restart_started_.has_value();
}

void FrameLoop::draw_page(std::uint32_t mode) {
    // Without a headset, the disconnected page is drawn and no popups are drawn.
    if (device_.disconnected) {
        draw_disconnected();
    } else {
        switch (static_cast<DeviceMode>(mode)) {
            case DeviceMode::Bootloader: services_.draw_page("bootloader"); break;
            case DeviceMode::Fault: services_.draw_page("device_error"); break;
            case DeviceMode::CameraDfu: services_.draw_page("dfu"); break;
            case DeviceMode::Normal:
                // Each test reads page again: a page that changes it hands over in this frame.
                if (state_.page == 0) services_.draw_page("main");
                if (state_.page == 2) {
                    services_.draw_page("steamvr_warnings");
                    std::lock_guard lock(state_.guard);
                    // The warnings page hands over to the main page once the list is empty; the
                    // lock matches the SteamVR check's.
                    if (state_.active_warnings.empty()) state_.page = 0;
                }
                if (state_.page == 1) services_.draw_page("advanced");
                if (state_.page == 3) services_.draw_page("eyetracking");
                if (state_.page == 4) services_.draw_page("dfr");
                break;
            default: break;
        }
        // Popups are drawn after the page in every connected mode, including modes with no page.
        services_.popups();
    }
    // Balances the four style pushes and the Begin in pass.
    ImGui::PopStyleVar(4);
    ImGui::End();
}

FrameServices UI::frame_services() {
    // Starts from the null services and replaces nearly all of them; now_seconds and sleep_ms are
    // kept as they are.
    FrameServices s = NullFrameServices();
    s.poll_events = [this] {
        glfwPollEvents();
        // Each pass then runs the pending commands and updates the tray label, after GLFW's
        // events.
        commands.RunPending();
        update_tray_label();
    };
    // GLFW takes seconds: 100 ms becomes 0.1.
    s.wait_events = [](int ms) { glfwWaitEventsTimeout(ms / 1000.0); };
    s.iconified = [this] { return window_iconified(); };
    s.visible = [this] { return window_visible(); };
    s.content_scale = [this](float& x, float& y) { content_scale(x, y); };
    s.ensure_window = [this] { return ensure_window(); };
    s.release_window = [this] { release_window(); };
    // The fonts and style are rebuilt at the new UiScale, and the window is resized at its current
    // position to the logical size times the scale, staying windowed.
    s.apply_scale = [this] {
        load_fonts();
        reset_style();
        int x = 0, y = 0;
        glfwGetWindowPos(window, &x, &y);
        glfwSetWindowMonitor(window, nullptr, x, y, static_cast<int>(static_cast<float>(width) * UiScale),
                             static_cast<int>(static_cast<float>(height) * UiScale), GLFW_DONT_CARE);
    };
    s.begin_frame = [this] {
        if (!fonts_loaded_) load_fonts();  // deferred by a start into the tray
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
    };
    SwapPacer::Hooks swap;
    swap.now = [] { return SwapPacer::Clock::now(); };
    // Events and wakes end each wait and are handled as in any wait; only the stop ends the hold.
    swap.wait_until = [this](SwapPacer::Clock::time_point until) {
        // Each event or wake ends one wait, and the remaining time is computed anew; the loop ends
        // at the deadline or as soon as running clears.
        for (auto now = SwapPacer::Clock::now(); now < until && shared.running; now = SwapPacer::Clock::now())
            glfwWaitEventsTimeout(std::chrono::duration<double>(until - now).count());
    };
    swap.swap = [this] { glfwSwapBuffers(window); };
    s.end_frame = [this, swap](int swap_interval) {
        // Set on every frame, because the pacing can change between frames.
        glfwSwapInterval(swap_interval);
        ImGui::Render();
        save_layout();
        int fb_w = 0, fb_h = 0;
        glfwGetFramebufferSize(window, &fb_w, &fb_h);
        glViewport(0, 0, fb_w, fb_h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Drawn out before the pacing: a driver that draws inside the swap would otherwise put
        // each frame on the screen after its own drawing time, and uneven times make uneven
        // intervals. The first frame is drawn out before the window is mapped with it.
        glFinish();
        window_drawn_ = true;
        // The window is shown (and focused when asked) once, after the first frame has been drawn;
        // the flags are cleared so this happens only once.
        if (map_with_first_frame_) {
            glfwShowWindow(window);
            if (focus_with_first_frame_) glfwFocusWindow(window);
            map_with_first_frame_ = focus_with_first_frame_ = false;
        }
        // The pacer holds for the interval and then swaps.
        swap_pacer_.present(swap, swap_interval, refresh_hz_);
    };
    s.message_box = [](const std::string& text, const std::string& caption) {
        platform::ShowMessageBox(text, caption);
    };
    s.toast = [](const std::string& text, const std::string& title, std::function<void()> click) {
        show_toast(text, title, std::move(click));
    };
    s.open_url = [](const std::string& url) { OpenUrl(url); };
    // Each set-up application once per run of it (the watcher clears notified when it ends).
    s.setup_hint_toasts = [this, toast = s.toast] {
        for (auto& [name, app] : SetupHintAppStates)
            if (app.running && !app.notified.exchange(true)) toast(GetText(184), GetText(185), setup_hint_toast_action());
    };
    s.start_runtime = [](eyetracking::EyeTrackingRuntimeControl& control) {
        return eyetracking::StartRuntime(control);
    };
    // Uses the same clock as the loop.
    s.install_model_callbacks = [now = s.now_seconds] {
        InstallModelCallbacks(ui_run_state, eyetracking::model_service_client, eyetracking::model_store, now);
    };
    s.rebuild_model_list = [] { rebuild_model_list(ui_run_state, eyetracking::model_store, {}); };
    s.set_testing_token = [](const std::string& token) { eyetracking::model_service_client.SetTestingToken(token); };
    s.select_stored_model = [](const std::string& name) { return SelectStoredModel(eyetracking::model_store, name); };
    s.model_files_fetched = [] { return eyetracking::model_service_client.files_fetched.load(); };
    s.start_fetch_user_files = [] { eyetracking::model_service_client.StartFetchUserFiles(); };
    s.start_fan_generation_test = [] { StartFanGenerationTest(ui_run_state, headset_device); };
    s.load_firmware_image = [] { return LoadFirmwareImage(ui_run_state, ui_run_state.firmware_file); };
    s.detect_system_language = [] {
        DetectSystemLanguage(ui_run_state);
        return ui_run_state.active_locale;
    };
    s.set_headset_mic_volume = [] { SetHeadsetMicVolume(GetFirmwareVersion(headset_device)); };
    s.is_app_version_mismatch = [this] { return IsAppVersionMismatch(shared.version_text); };
    s.is_program_file_replaced = [this] { return platform::ProgramFileReplaced(program_file); };
    // A start in the mode of a link's: it ends this instance and takes its lock and socket. Not
    // this process's child: it outlives the end that it asks for.
    s.restart_program = [this] {
        // Fails when the program file is unknown or the launch fails, and FrameLoop then logs that
        // this copy goes on.
        return !program_file.empty() && platform::LaunchDetached({program_file.string(), kAfterUpdateFlag});
    };
    s.detect_extended_display = [] { DetectExtendedDisplay(ui_run_state); };
    s.locate_lighthouse_console = [] { LocateLighthouseConsole(ui_run_state); };
    // The round runs on SteamVRCheckThread (driver checks included), so a slow tool never holds
    // up a frame; one asked for while another runs follows it there.
    s.steamvr_checks = [this] { StartSteamVRChecks(ui_run_state, steamvr_warning_rows); };
    // The names match those FrameLoop::draw_page sends; any other name draws nothing.
    s.draw_page = [this](const std::string& page) {
        if (page == "main")
            main_page(ui_run_state, headset_device);
        else if (page == "bootloader")
            bootloader_page(ui_run_state, headset_device);
        else if (page == "dfu")
            dfu_page(ui_run_state, headset_device);
        else if (page == "device_error")
            device_error_page(ui_run_state, headset_device);
        else if (page == "steamvr_warnings")
            steamvr_warnings_page(ui_run_state);
        else if (page == "dfr")
            dfr_page(ui_run_state);
        else if (page == "advanced")
            advanced_page(ui_run_state);
        else if (page == "eyetracking")
            eyetracking_page(ui_run_state);
    };
    s.popups = [this] { popups(); };
    s.read_dfu_file_version = [] {
        return ReadDfuFileVersion(ui_run_state.camera_firmware_file, ui_run_state.camera_firmware_version);
    };
    s.banner_labels = [this](std::uint32_t kind) {
        auto it = banner_texts.find(static_cast<int>(kind));
        // An unknown kind gets empty labels, so its banner has no text and no button.
        return it == banner_texts.end() ? BannerLabels{} : BannerLabels{it->second.text, it->second.button};
    };
    return s;
}

void UI::run() {
    // The loop works on the program's global run state, headset and runtime control with the real
    // services.
    FrameLoop loop(*this, ui_run_state, headset_device, eyetracking::runtime_control, frame_services());
    loop.run();
}
