#pragma once
// UI_Run_State: every persisted setting, the state of the firmware and camera-update jobs,
// the page/banner/popup requests and the frame loop's timers. Paths are UTF-8 text.
//
// Threads: job threads write only their atomic job fields; containers and texts that two
// threads touch (and the saving of the settings file) are changed under `guard`.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/shared_types.h"

struct UI_Run_State {
    UI_Run_State();
    UI_Run_State(const UI_Run_State&) = delete;
    UI_Run_State& operator=(const UI_Run_State&) = delete;
    ~UI_Run_State();

    // Recursive: a callback may change a container under the guard and then save.
    mutable std::recursive_mutex guard;
    // A save takes its image under `guard` and writes the file under `save_guard` alone, so
    // that nobody waits on the disk for the state; an older image never replaces a newer one.
    std::mutex save_guard;
    std::uint64_t save_images_taken = 0;   // under guard
    std::uint64_t save_image_written = 0;  // under save_guard
    // Set by a load that found the file but could not read it: no save may replace it.
    bool settings_unreadable = false;  // under save_guard

    // Firmware and camera-update jobs.
    std::atomic<float> dfu_progress{0};
    std::atomic<float> dfu_last_progress{0};
    std::uint64_t dfu_progress_time = 0;
    std::atomic<std::uint32_t> dfu_state{
        0};  // 0 idle, 1 running, 2 done, 3 failed, 5 file invalid, 6 file missing, 7 page
    std::thread flash_thread;
    std::thread dfu_thread;
    std::atomic<std::uint64_t> dfu_job{0};  // counts the camera-update starts: older jobs stop
    std::uint32_t firmware_load_address = 0;
    std::vector<std::uint8_t> firmware_payload;
    std::string firmware_version;
    std::string camera_firmware_version;  // of camera_firmware_file, read at start-up and after a pick
    std::atomic<double> flash_progress{0};
    std::atomic<std::int32_t> flash_state{
        0};  // 0 idle, 1 running, 2 done, -2 image rejected, -3 write failed

    // User-interface requests.
    std::uint32_t page = 0;
    std::uint32_t banner = 0;
    std::string popup_request;
    // An edit in "Quad-View Settings" since its last confirmation; never saved.
    bool quad_settings_changed = false;

    // Files and SteamVR paths (relative names are relative to the executable's folder).
    // steamvr_path starts empty: its default comes from HOME (DefaultSteamVrPath), which the
    // program reads only once its homes are settled, never in a static constructor.
    std::string steamvr_path;
    std::string steam_config_path;
    std::string steamvr_settings_path;
    std::string lighthouse_console_path;
    std::string settings_file = "orlune_settings.json";
    std::string firmware_file = "latest.orlunefw";
    std::string camera_firmware_file = "eyetracking_firm.dfu";
    std::string memory_backup_prefix = "headset_memory_backup";
    std::string lighthouse_config_file;
    std::string memory_config_file;
    std::string crash_report_path;

    // Headset settings.
    std::int32_t refresh_rate = 0;
    std::map<std::int32_t, std::string> refresh_rate_names{{0, "75hz"}, {1, "90hz"}, {2, "72hz"}};
    float color_r = 0, color_g = 0, color_b = 1.0f;
    std::int32_t effective_brightness = 100;
    std::int32_t brightness = 100;
    std::int32_t overdrive_brightness = 125;
    float overdrive_label_offset = 200.0f;
    std::int32_t fan_speed = 80;
    std::int32_t ipd_slider_value = 64;
    std::int32_t ipd_mm = 64;
    std::int32_t prox_offset = 0;
    bool sleep_enabled = false;
    bool overdrive = false;
    std::vector<std::string> hmd_history;
    std::map<std::string, std::int32_t> hmd_fan_gen;
    std::vector<std::int32_t> ignored_warnings;

    // Run flags.
    bool restarting_to_bootloader = false;
    std::atomic<bool> folder_picker_open{false};
    std::uint32_t crash_report_written = 0;
    std::uint32_t crash_regions_appended = 0;
    bool bootloader_page_reset = true;
    bool fault_page_reset = true;
    bool firmware_update_requested = false;
    bool camera_update_pending = false;
    std::atomic<bool> steamvr_folder_valid{false};
    bool firmware_file_present = false;
    bool camera_firmware_file_present = false;
    std::atomic<bool> steamvr_checks_done{false};  // cleared by the folder picker's thread
    // Written by the SteamVR check thread.
    std::atomic<bool> eyetracking_driver_registered{false};
    std::atomic<bool> steamvr_addon_registered{false};
    bool addon_prompt_shown = false;
    bool model_is_et = false;
    bool model_is_gen2 = false;
    bool scale_changed = false;
    bool token_edited = false;
    bool guide_gif_loaded = false;
    bool app_version_mismatch = false;
    // Another file was put at the program's path (an upgrade) while this copy runs from the old.
    bool program_file_replaced = false;
    bool extended_display_detected = false;
    float content_scale_x = 0, content_scale_y = 0;  // each kept within 0..2

    // Frame-loop timers: whole seconds of the wall clock (see NowSeconds).
    std::uint64_t last_steamvr_check = 0;
    std::uint64_t last_scale_check = 0;
    std::uint64_t camera_revision_poll_time = 0;
    std::uint64_t last_version_check = 0;
    std::uint64_t last_display_check = 0;
    std::uint64_t camera_dfu_wait_start = 0;
    std::uint64_t last_files_poll = 0;
    std::atomic<std::uint64_t> training_start{0};  // the fetch and enrollment threads start a training

    // SteamVR warnings, banners and small UI state.
    std::vector<std::int32_t> active_warnings;
    std::vector<std::int32_t> dismissed_banners;
    std::uint32_t refresh_code = 0;
    std::int32_t camera_verify_polls = 0;
    std::int32_t ignore_candidate = 0;
    std::array<char, 5> color_gain_r{};
    std::array<char, 5> color_gain_g{};
    std::array<char, 5> color_gain_b{};

    // Language and eye tracking.
    std::int32_t active_locale = 0;  // 0 detect, 1 English, 2 Japanese, 3 shown as English
    // Switched by the enrollment threads as well as the UI, read by the loop and the page.
    std::atomic<bool> et_enabled{false};
    bool et_publish_memmap = true;
    bool et_publish_vrcft = false;
    bool et_publish_vrchat = false;
    bool viewer_enabled = false;
    bool et_smoothing_enabled = true;
    float et_smoothing_intensity = 0.8f;
    bool et_left_eye_enabled = true;
    bool et_right_eye_enabled = true;
    bool enabled_alignment_helper = false;
    bool seen_alignment_guide = false;
    bool dfr_settings_prompted = false;
    bool et_require_steamvr_presence = true;
    float flag_threshold = 0.5f;
    std::int32_t et_blink_mode = 0;
    std::string model_path;
    std::string et_osc_ip = "127.0.0.1";
    std::int32_t et_osc_port = 9000;
    std::string et_selected_model;
    bool et_backported_settings = false;
    std::string et_user_token;
    std::unordered_map<std::string, std::string> et_labeled_models;
    std::vector<std::string> et_removed_models;
    std::vector<AppEntry> et_selected_apps;

    // Model list state.
    std::atomic<bool> model_training{false};  // set by the fetch threads, ended by the loop
    bool training_seen = false;
    bool rebuilding_model_list = false;
    std::int32_t model_list_filter = 0;  // 0 cloud only, 1 downloaded only, 2 all
    std::int32_t apps_tab = 0;
    std::string model_name_input;
    std::vector<ModelEntry> model_list;

    // Quad-Views-Foveated settings, kept as the user typed them.
    std::string quad_horizontal_focus_section;
    std::string quad_vertical_focus_section;
    std::string quad_peripheral_multiplier;
    std::string quad_focus_multiplier;
    std::string quad_transition_thickness;
    std::int32_t quad_debug_gaze = 0;
};

extern UI_Run_State ui_run_state;

// Whole seconds of the system (wall) clock. Every stamp in the state uses this clock.
std::uint64_t NowSeconds();

// Elapsed time in unsigned arithmetic: a stamp from the future (clock stepped back) counts as long ago.
inline bool PeriodPassed(std::uint64_t now, std::uint64_t stamp, std::uint64_t period) {
    return now - stamp >= period;
}

// SteamVR's default folder for a Linux user, from HOME as it is now.
std::string DefaultSteamVrPath();
