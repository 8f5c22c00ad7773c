#pragma once
// The one UI object: the window, its fonts and language assets, and the shell around them
// (tray menu, close-hides, commands from the tray, a second instance and toasts).
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_types.h"
#include "core/ui_shared.h"
#include "ui/advanced_page.h"
#include "ui/eyetracking_page.h"
#include "ui/frame_loop.h"
#include "ui/localize_tables.h"
#include "ui/popups.h"

struct GLFWwindow;
struct ImFont;
struct ImGuiIO;
struct UI_Run_State;
class HeadsetDevice;

struct LocaleAssets {
    std::string flagImage;
    std::string fontFile;
    int fontSize;
    int fontSizeLarge;
};

// Window commands of the tray menu; a second instance sends them too.
inline constexpr int kCommandExit = 2001;
inline constexpr int kCommandToggle = 2002;

// Work for the UI thread from other threads (tray, instance socket, notification clicks):
// window calls belong to the main thread. Drained once per pass of the frame loop; Post wakes
// an idle loop.
class UiCommandQueue {
public:
    void Post(std::function<void()> work);
    void RunPending();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

// Fonts of one atlas build. normal and large stay null when the files were unusable (the
// built-in font is then scaled instead).
struct FontBuild {
    ImFont* normal = nullptr;
    ImFont* large = nullptr;
    bool narrowed = false;  // the full Japanese ranges did not fit the texture limit
    bool stopped = false;   // stop_fd ended the build: the built-in font stands in
    int tex_width = 0, tex_height = 0;
};

// In the program's cache folder (platform::ProgramFileHomes().cache): the user's cache folder
// for an installed copy, the executable's own folder for a copy that keeps its files there.
inline constexpr const char* kFontAtlasCache = "font_atlas.cache";

// Builds the atlas of io for the given scale so that it fits max_texture_size; through the
// cache file when one is named (ui/font_atlas_cache.h). Once stop_fd (when not -1) is
// readable it gives up: the font files' read looks at it between its pieces, and so does the
// cache's load and build. before_stop_look, when given, runs before each look (tests signal
// the stop there).
FontBuild BuildFonts(ImGuiIO& io, const std::map<int, LocaleAssets>& assets, float scale, int max_texture_size,
                     const std::filesystem::path& cache = {}, int stop_fd = -1,
                     const std::function<void()>& before_stop_look = {});

// A font file that stb_truetype can open (face 0); false for missing, empty or corrupt files.
bool FontFileUsable(const std::string& path);

// A content scale kept to (0, 2]; nothing usable (0, negative, NaN) counts as 1.
float ClampScale(float scale);

class UI {
public:
    UI();
    ~UI() { join_folder_picker(); }
    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    std::map<int, LocaleAssets> locale_assets;

    // Localized row tables, rebuilt by localize_tables. UI thread, except through
    // steamvr_warning_rows_copy.
    std::map<int, SteamVrWarningRow> steamvr_warning_rows;  // by warning id
    std::map<int, BannerText> banner_texts;                 // by BannerKind
    std::vector<DfrGameHelp> dfr_game_help;
    std::vector<std::string> tips;
    std::vector<ToggleRow> toggle_rows;
    std::vector<CheckboxGroup> checkbox_groups;
    std::vector<TextFieldRow> et_text_fields;
    std::vector<DropdownRow> dropdown_rows;
    std::vector<TextFieldRow> quad_text_fields;
    std::vector<ModelFilterOption> model_filter_options;
    std::vector<AppListTab> app_list_tabs;

    UiShared& shared = ui_shared;  // running, low_activity, job bytes, model code, scale
    // The program file this copy was started from (set by main); a restart starts what is there.
    std::filesystem::path program_file;
    std::int32_t width = 600;
    std::int32_t height = 690;
    std::int32_t pushed_colors = 0;
    GLFWwindow* window = nullptr;
    // Why init left window empty (the window system's own words).
    std::string init_error;
    ImFont* font_normal = nullptr;
    ImFont* font_large = nullptr;

    UiCommandQueue commands;

    // Where the popups reach the headset, message boxes and the jobs they start.
    PopupServices popup_services;

    // start_step(step): false once the program was told to end; each step of the window shell
    // asks it before it begins, and a stop leaves the rest undone (before the window: shell_ready
    // false, no init_error).
    using StartStep = std::function<bool(const char* step)>;
    void init(bool startHidden, const StartStep& start_step = {});
    // Whether init succeeded; a start into the tray has no window yet.
    bool shell_ready() const { return shell_ready_; }
    // Makes the window (hidden), its GL context, the renderer and the textures if there are
    // none yet; false when that failed (init_error says why, and the running flag is cleared).
    bool ensure_window();
    // Gives back what ensure_window makes (window, GL context, renderer, textures, glyphs) and
    // the GL driver with them; the ImGui context stays. UI thread.
    void release_window();
    // The window's content scale, or the primary monitor's before there is a window.
    void content_scale(float& x, float& y) const;
    void load_fonts();
    // The frame loop until the running flag clears.
    void run();
    // The frame loop's window system and jobs as the program has them.
    FrameServices frame_services();

    // Rebuilds every row table from the current language (SetLanguage runs it). UI thread.
    void localize_tables();
    // The SteamVR rules for a thread other than the UI thread.
    std::map<int, SteamVrWarningRow> steamvr_warning_rows_copy() const;

    // Draws the open modal popups in their fixed order. UI thread, inside the host window.
    void popups();
    // Body of "Eyetracking Advanced Settings": the checkbox groups, dropdowns and text fields
    // of the eye-tracking rows; every change goes through the rows' setters.
    void eyetracking_advanced_settings(UI_Run_State& state);
    // One application entry of "Select Running Apps"; true when its button was clicked.
    bool running_apps_rows(int index, const AppEntry& app, const char* button_label, float button_width);

    // Click actions of the set-up hint and first-headset toasts. They run on the notification
    // thread and hand the window work to the UI thread.
    std::function<void()> setup_hint_toast_action();
    std::function<void()> first_headset_toast_action();
    // The main page (ui/main_page.cpp): drawn inside the frame loop's host window.
    void main_page(UI_Run_State& state, HeadsetDevice& device);
    // The pages of the headset's special modes (ui/device_pages.cpp), in the same host window.
    void bootloader_page(UI_Run_State& state, HeadsetDevice& device);
    void dfu_page(UI_Run_State& state, HeadsetDevice& device);
    void device_error_page(UI_Run_State& state, HeadsetDevice& device);
    // The SteamVR warnings page (ui/steamvr_warnings_page.cpp): the rules that fired, each with
    // "Resolve" and "Ignore".
    void steamvr_warnings_page(UI_Run_State& state);
    // The foveated-rendering page (ui/foveated_page.cpp) and the contents of "Quad-View
    // Settings", which close it and ask "DFR Confirm" once an edit has been left.
    void dfr_page(UI_Run_State& state);
    void quad_view_settings(UI_Run_State& state);
    // The advanced settings page (ui/advanced_page.cpp). It reaches the headset, the message
    // box and the jobs' popups through popup_services, as its popups do.
    void advanced_page(UI_Run_State& state);
    // The eye-tracking page (ui/eyetracking_page.cpp) and its models section. The page commits
    // a typed token once, when the field is left after an edit.
    void eyetracking_page(UI_Run_State& state);
    void model_section(UI_Run_State& state);
    // The refresh-rate row; true when a rate button was clicked (also the rate already chosen).
    bool refresh_rate_selector(UI_Run_State& state);
    // Body of the SteamVR folder picker's thread.
    static void pick_steamvr_folder(UI_Run_State& state);
    // Joins the folder picker's thread; at shutdown only after the desktop has stopped, which
    // ends an open folder browser.
    void join_folder_picker();

    // Tray command 2001 or 2002 (anything else is ignored). UI thread.
    void handle_command(int command);
    // Restores or shows the window and brings it forward (second instance, toast click).
    void show_window();
    // Visible to the user: shown, or minimised (X11 unmaps a minimised window).
    bool window_visible() const;
    // Minimised, as the window manager last told us.
    bool window_iconified() const;

    // Shutdown pieces, in the order main calls them.
    void shutdown_backends();
    // Writes ImGui's layout (imgui.ini) when ImGui asks for it, or always.
    void save_layout(bool always = false);
    void destroy_context();
    void destroy_window();

private:
    void update_tray_label();
    // start_step: as init's, asked by a window made during the start.
    bool create_window(bool shown, const StartStep& start_step = {});
    void init_failed(const char* what);
    void show_tray(bool hidden);
    // ImGui's default dark style at UiScale.
    void reset_style();
    bool shell_ready_ = false;
    bool backends_ready_ = false;  // the renderer and platform back ends are initialised
    bool layout_unreadable_ = false;  // imgui.ini is there but could not be read: never saved over
    bool tray_shown_ = false;

    mutable std::mutex steamvr_rows_mutex_;  // the rebuild against steamvr_warning_rows_copy
    int max_texture_size_ = 0;
    int refresh_hz_ = 0;  // the primary monitor's refresh rate; 0: unknown
    bool fonts_loaded_ = false;
    bool map_with_first_frame_ = false;  // shown, but not mapped until its first frame is drawn
    bool window_drawn_ = false;          // the window has had a frame drawn into it
    bool focus_with_first_frame_ = false;  // and brought forward then
    SwapPacer swap_pacer_;
    bool renderer_objects_made_ = false;  // the renderer's shader program and buffers
    SteamVRSettingsView steamvr_settings_view_;  // the advanced page's tint hints
    std::thread folder_picker_thread_;
    // The token field's text: the client's token, or what was typed until it is committed.
    char token_buffer_[kTokenMaxBytes + 1] = {};
    int tray_label_visible_ = -1;  // what the tray menu says now: -1 unknown
    // The window's state, kept from our own show and hide calls and GLFW's iconify callback, so
    // that an idle pass asks the X server nothing (each query is a round trip).
    bool window_shown_ = false;
    bool window_iconified_ = false;
    void set_window_shown(bool shown);
    friend void window_close_callback(GLFWwindow* window);
    friend void window_iconify_callback(GLFWwindow* window, int iconified);
};

extern UI ui;
extern std::atomic<float>& UiScale;
extern bool WindowHiddenToTray;  // UI thread only
