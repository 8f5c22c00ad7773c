#pragma once
// The frame loop: keeps the eye-tracking runtime in step with the settings, follows the
// headset and the window, decides whether a pass draws at all, draws one ImGui frame (banner,
// page, popups), runs the periodic checks and watchdogs, and paces itself.
//
// Everything outside the loop (window system, clock, sleeps, dialogs and the jobs of other
// layers) is reached through FrameServices, so that tests drive single passes headless.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/ui_shared.h"

class HeadsetDevice;
class UI;
struct ImVec2;
struct ImGuiIO;
namespace eyetracking {
struct EyeTrackingRuntimeControl;
}

// A job that must keep the window drawing: the lighthouse jobs, a save to the headset, the
// headset in bootloader or fault mode, or a running camera update (whose progress stamp only
// moves while its page is drawn, so an idle window would let the stall watchdog fail it).
bool JobBusy(const UiShared& shared, std::uint32_t device_mode, std::uint32_t dfu_state);

// Minimised, or hidden to the tray and still not visible, with nothing busy.
bool WindowIdle(bool busy, bool iconified, bool hidden_to_tray, bool visible);

// Input that the previous frame saw or that waits for the next one: a pointer move, a held
// button or key, a wheel turn, typed text. Read between frames.
bool InputArrived(const ImGuiIO& io);

struct FramePacing {
    int swap_interval;
    int sleep_ms;
};
FramePacing PacingFor(bool active);

// What is left of swap_interval periods at refresh_hz (60 when unknown) once since_last_swap
// has passed; zero when that much time has passed already.
std::chrono::microseconds SwapPacingRest(std::chrono::microseconds since_last_swap, int swap_interval,
                                         int refresh_hz);

// The pacing assumes a swap that waits for swap_interval refreshes of the display. Where the
// swap returns at once (no vertical sync, a virtual display), the pacer holds each swap until
// that time has passed since the previous one, so two never come closer.
class SwapPacer {
  public:
    using Clock = std::chrono::steady_clock;
    struct Hooks {
        std::function<Clock::time_point()> now;
        // Rests until then; may end sooner when the program stops.
        std::function<void(Clock::time_point until)> wait_until;
        std::function<void()> swap;
    };
    // Swaps the frame that is ready now, held first where it would come too soon.
    void present(const Hooks& hooks, int swap_interval, int refresh_hz);

  private:
    Clock::time_point last_swap_{};    // when the previous swap was asked for
    Clock::time_point last_return_{};  // and when it returned
};

// The conditions of the banners, one per kind (kind 0 is "no banner").
struct BannerConditions {
    bool program_file_replaced = false;      // 9
    bool app_version_mismatch = false;       // 2
    bool extended_display = false;           // 8
    bool cameras_not_detected = false;       // 3
    bool steamvr_warnings = false;           // 1
    bool eyetracking_without_gpu = false;    // 4
    bool cameras_failed = false;             // 5
    bool eyetracking_data_unusable = false;  // 7
    bool model_not_loaded = false;           // 6
};

// The first kind, in priority order, whose condition holds and that was not dismissed; 0 for none.
std::uint32_t ChooseBanner(const BannerConditions& conditions, const std::vector<std::int32_t>& dismissed);

// The texts of one banner: its message and the text of its button (empty: no button).
struct BannerLabels {
    std::string text;
    std::string button;
};

struct FrameServices {
    // Window system (UI thread).
    std::function<void()> poll_events;        // the window's events, then the posted commands
    std::function<bool()> iconified;
    std::function<bool()> visible;            // shown, or minimised
    std::function<void(float& x, float& y)> content_scale;
    std::function<void()> apply_scale;        // fonts, style and window size for UiScale
    // The window, GL context and renderer before a pass draws (made on the first); false when
    // they could not be made (the running flag is then cleared).
    std::function<bool()> ensure_window;
    // Gives back the window, GL context, renderer and textures that ensure_window makes (the
    // next ensure_window makes them anew); for a window that stays hidden in the tray.
    std::function<void()> release_window;
    std::function<void()> begin_frame;        // backends' new frame, then ImGui::NewFrame
    std::function<void(int swap_interval)> end_frame;  // render, clear, draw, swap at its pace
    std::function<std::uint64_t()> now_seconds;
    std::function<void(int ms)> sleep_ms;
    // A pass's rest: the window's events, or a wake from another thread (UiShared::Wake), or at
    // most ms milliseconds. Without it the rest is sleep_ms.
    std::function<void(int ms)> wait_events;

    // Dialogs and desktop.
    std::function<void(const std::string& text, const std::string& caption)> message_box;
    std::function<void(const std::string& text, const std::string& title, std::function<void()> click)> toast;
    std::function<void(const std::string& url)> open_url;

    // Eye-tracking runtime.
    std::function<bool(eyetracking::EyeTrackingRuntimeControl&)> start_runtime;

    // Jobs of other layers, each named after the call it stands for (the null services make
    // them do nothing).
    std::function<void()> install_model_callbacks;
    std::function<void()> rebuild_model_list;
    std::function<void(const std::string& token)> set_testing_token;
    // Selects the stored (not cloud) model of that exact name; false when there is none.
    std::function<bool(const std::string& selected_model)> select_stored_model;
    std::function<std::int32_t()> detect_system_language;
    std::function<void()> locate_lighthouse_console;
    std::function<bool()> load_firmware_image;
    std::function<bool()> read_dfu_file_version;
    std::function<void()> setup_hint_toasts;
    std::function<void()> start_fan_generation_test;
    std::function<void()> set_headset_mic_volume;
    std::function<void()> steamvr_checks;
    std::function<bool()> is_app_version_mismatch;
    // Another file at the program's path (an upgrade): restart_program starts it in the place of
    // this instance, which it ends; false when it could not be started.
    std::function<bool()> is_program_file_replaced;
    std::function<bool()> restart_program;
    std::function<void()> detect_extended_display;
    std::function<bool()> model_files_fetched;
    std::function<void()> start_fetch_user_files;
    std::function<BannerLabels(std::uint32_t kind)> banner_labels;
    // The pages by name ("main", "advanced", "steamvr_warnings", "eyetracking", "dfr",
    // "bootloader", "device_error", "dfu") and the modal popups.
    std::function<void(const std::string& page)> draw_page;
    std::function<void()> popups;
};

// Services that do nothing (a page shows only its name), with the system clock and
// real sleeps (an idle pass sleeps too), and ImGui frames without a renderer; tests start from these.
FrameServices NullFrameServices();

// What the last pass decided, for the tests and the log.
struct PassOutcome {
    bool busy = false;
    bool idle = false;
    bool drawn = false;
    bool active = false;
    FramePacing pacing{4, 100};
};

// The longest rest of an idle pass. What other threads change for an idle pass wakes it at
// once; the bound only catches the rest (a setting a model-service callback changed).
inline constexpr int kIdleWaitMs = 1000;

// How long a window hidden in the tray stays idle before it is released: a tray utility spends
// most of its life hidden, and its window's GL driver is most of what it would hold meanwhile.
inline constexpr std::uint64_t kReleaseHiddenWindowSeconds = 5;

// How long a started restart waits for the new program file to take this instance's place (its
// exit command ends this one) before Restart is offered again: a new file that cannot start,
// fails or gives up leaves this copy running, and the update still needs a restart.
inline constexpr std::uint64_t kRestartTakeoverSeconds = 15;

// The help article for a headset seen as a desktop monitor.
inline constexpr const char* kExtendedDisplayHelpLink =
    "https://www.vantorell.com/support/headset-shown-as-desktop-monitor";

class FrameLoop {
  public:
    FrameLoop(UI& ui, UI_Run_State& state, HeadsetDevice& device, eyetracking::EyeTrackingRuntimeControl& runtime,
              FrameServices services);

    // The start-up steps; false when the loop must not run (the running flag is clear).
    bool start();
    // One pass.
    void pass();
    // start, then passes while the running flag is set.
    void run();

    void first_time_headset();

    const PassOutcome& last_pass() const { return last_; }

  private:
    void eyetracking_step();
    void identity_step(std::uint32_t mode);
    void read_content_scale(float& x, float& y);
    void draw_banner();
    void restart_request(std::uint32_t mode);
    void periodic_jobs(std::uint32_t mode);
    void draw_page(std::uint32_t mode);
    void draw_disconnected();
    // The restart into the program file that replaced this copy's, not asked for again while
    // one is under way.
    void restart_program();
    // Whether a restart is under way: started, and this copy not yet ended by the new one for
    // less than kRestartTakeoverSeconds.
    bool restart_under_way();
    void release_hidden_window(bool visible);
    // A rest that the window's events, a wake from another thread or the program's stop end.
    void rest(int ms);

    UI& ui_;
    UiShared& shared_;
    UI_Run_State& state_;
    HeadsetDevice& device_;
    eyetracking::EyeTrackingRuntimeControl& runtime_;
    FrameServices services_;
    PassOutcome last_;
    bool et_error_shown_ = false;
    bool drawn_before_ = false;
    // The headset went away after a firmware update was asked for; when it returns in normal
    // mode instead of bootloader mode, the request is over.
    bool firmware_request_saw_disconnect_ = false;
    // Since when the window has been idle in the tray (none while it draws or is minimised),
    // and whether it was released since it last drew.
    std::optional<std::uint64_t> hidden_idle_since_;
    bool window_released_ = false;
    // When the new program file was started to take this instance's place.
    std::optional<std::uint64_t> restart_started_;
};
