#include "ui/ui.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>

#include "core/log.h"
#include "core/run_state.h"
#include "core/utils.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/image_file.h"
#include "platform/memory.h"
#include "platform/native_window.h"
#include "platform/paths.h"
#include "platform/stop_event.h"
#include "ui/gif_animation.h"
#include "ui/texture_cache.h"
#include "ui/toasts.h"

UI ui;
std::atomic<float>& UiScale = ui_shared.ui_scale;
bool WindowHiddenToTray = false;

namespace {

const char* const kWindowTitle = "Vantorell Orlune Utility";
const char* const kTrayIcon = "images/icon.png";  // tray and window
int close_into_tray_said = -1;  // what the log last said a window close does

std::filesystem::path LayoutFile() { return platform::ProgramFileHomes().config / "imgui.ini"; }
// A layout is a few KiB; anything near this size is not one.
constexpr std::size_t kMaxLayoutBytes = std::size_t{16} << 20;

// "*.json;*.txt" -> {"*.json", "*.txt"}
std::vector<platform::DialogFilter> DialogFilters(const std::vector<FileFilter>& filters) {
    std::vector<platform::DialogFilter> out;
    for (const FileFilter& f : filters) {
        platform::DialogFilter d{f.description, {}};
        std::string pattern;
        for (char c : f.patterns + ";") {
            if (c == ';') {
                if (!pattern.empty()) d.patterns.push_back(pattern);
                pattern.clear();
            } else {
                pattern += c;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

// The renderer uploads the atlas as RGBA, all white but for alpha: four times the memory the
// glyphs need (with a software renderer that memory is ours), and a conversion and upload that
// take a good part of the start. Where the driver can swizzle (OpenGL 3.3), the renderer
// uploads a one-pixel stand-in instead, and the atlas then goes into that same texture as one
// channel that samples as white with that alpha.
bool CanSwizzle() {
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    return major > 3 || (major == 3 && minor >= 3);
}

void CreateSingleChannelFontTexture(ImGuiIO& io, const std::function<void()>& upload) {
    ImFontAtlas& atlas = *io.Fonts;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
    // The renderer takes whatever RGBA pixels the atlas holds, at the atlas's size.
    atlas.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(4));
    *atlas.TexPixelsRGBA32 = 0xFFFFFFFFu;
    atlas.TexWidth = atlas.TexHeight = 1;
    upload();
    IM_FREE(atlas.TexPixelsRGBA32);
    atlas.TexPixelsRGBA32 = nullptr;
    atlas.TexWidth = w;
    atlas.TexHeight = h;
    if (!atlas.TexID) return;
    GLint bound = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

bool GoOn(const UI::StartStep& start_step, const char* step) { return !start_step || start_step(step); }

}  // namespace

void window_close_callback(GLFWwindow* window) {
    // Closing hides the window into the tray, where "Exit..." ends the program. Where no tray
    // icon can be seen (no tray host), a hidden window could come back only from another start:
    // closing then ends the program as "Exit..." does.
    const bool into_tray = platform::TrayShown();
    if (close_into_tray_said != int(into_tray)) {
        close_into_tray_said = int(into_tray);
        Log() << (into_tray ? "Closing the window hides it into the tray"
                            : "No tray icon can be seen (no tray host): closing the window ends the utility");
    }
    if (auto* owner = static_cast<UI*>(glfwGetWindowUserPointer(window))) {
        owner->set_window_shown(false);
    } else {
        glfwHideWindow(window);
    }
    if (into_tray) {
        WindowHiddenToTray = true;
    } else {
        ui_shared.Stop();
    }
}

void window_iconify_callback(GLFWwindow* window, int iconified) {
    if (auto* owner = static_cast<UI*>(glfwGetWindowUserPointer(window))) owner->window_iconified_ = iconified != 0;
}

void UiCommandQueue::Post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ui_shared.Wake();
}

void UiCommandQueue::RunPending() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(work_);
    }
    for (auto& w : work) w();
}

float ClampScale(float scale) {
    if (!(scale > 0.0f)) return 1.0f;
    return scale > 2.0f ? 2.0f : scale;
}

UI::UI() {
    locale_assets[1] = {"images/en.png", "fonts/HaasGrotDisp-55Roman.otf", 14, 25};
    locale_assets[2] = {"images/jp.png", "fonts/YuGothM.ttc", 15, 26};
}

namespace {

// Where the window is centred and how often it can swap: the primary monitor's.
struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
    int refresh_hz = 0;
};

ScreenArea PrimaryScreen(int width, int height) {
    ScreenArea area{0, 0, width, height, 0};
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        glfwGetMonitorPos(monitor, &area.x, &area.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            area.width = mode->width;
            area.height = mode->height;
            area.refresh_hz = mode->refreshRate;
        }
    }
    return area;
}

}  // namespace

// Without a window yet the scale is the one it will get: the primary monitor's.
void UI::content_scale(float& x, float& y) const {
    x = y = 1;
    if (window) {
        glfwGetWindowContentScale(window, &x, &y);
    } else if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        glfwGetMonitorContentScale(monitor, &x, &y);
    }
}

void UI::init(bool startHidden, const StartStep& start_step) {
    const auto go_on = [&start_step](const char* step) { return GoOn(start_step, step); };
    if (!go_on("the window system")) return;
    if (!glfwInit()) {
        init_failed("the window system could not be initialised");
        return;
    }
    if (!go_on("the notifications")) return;
    // Only once the display is there: a start that cannot show itself writes no desktop entry.
    setup_toasts();
    // The wake reaches an idle loop through GLFW's own helper window, so it needs no window of ours.
    shared.SetWake(glfwPostEmptyEvent);
    SetFileDialogProvider([](const std::vector<FileFilter>& filters) {
        return platform::ChooseFile(DialogFilters(filters));
    });
    if (startHidden) {
        // A start into the tray makes no window, GL context or renderer until a pass must draw:
        // the GL driver alone is most of what such an idle program would hold in memory.
        WindowHiddenToTray = true;
        window_shown_ = window_iconified_ = false;
        float scale_x = 1, scale_y = 1;
        content_scale(scale_x, scale_y);
        UiScale = ClampScale(scale_x);
        refresh_hz_ = PrimaryScreen(width, height).refresh_hz;
        show_tray(true);
    } else if (!go_on("the window") || !create_window(true, start_step)) {
        return;
    }
    shell_ready_ = true;
}

void UI::show_tray(bool hidden) {
    platform::ShowTray({"OrluneHID",
                        kWindowTitle,
                        kTrayIcon,
                        {{kCommandToggle, hidden ? "Open Utility..." : "Hide Utility..."}, {kCommandExit, "Exit..."}},
                        [this](int command) { commands.Post([this, command] { handle_command(command); }); }});
    tray_label_visible_ = hidden ? 0 : 1;
    tray_shown_ = true;
}

void UI::init_failed(const char* what) {
    const char* why = nullptr;
    glfwGetError(&why);
    init_error = std::string(what) + (why ? std::string(": ") + why : std::string());
    shared.running = false;
}

bool UI::ensure_window() {
    if (window) return true;
    if (!shell_ready_) return false;
    if (create_window(false)) return true;
    Log() << "The window could not be created (" << init_error << "); the utility ends";
    return false;
}

bool UI::create_window(bool shown, const StartStep& start_step) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    // Created hidden rather than hidden after creation, so a start into the tray never flashes;
    // a shown window is mapped with its first frame, so it never shows black before the page.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "OrluneHID");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "OrluneHID");
    window = glfwCreateWindow(width, height, kWindowTitle, nullptr, nullptr);
    if (!window) {
        init_failed("the window could not be created");
        return false;
    }
    shared.window = window;
    window_shown_ = shown;
    map_with_first_frame_ = shown;
    focus_with_first_frame_ = false;
    window_drawn_ = false;
    window_iconified_ = false;
    glfwSetWindowUserPointer(window, this);
    platform::SetDialogOwner(platform::NativeWindowId(window));
    if (!tray_shown_) show_tray(false);

    glfwSetWindowCloseCallback(window, window_close_callback);
    glfwSetWindowIconifyCallback(window, window_iconify_callback);
    // A stop while the window was made leaves it bare: no icon, GL context in use, ImGui
    // context or renderer.
    if (!GoOn(start_step, "the GL context")) return true;
    // The title-bar and task-bar picture; without the file the window has none.
    platform::RgbaImage icon;
    if (platform::LoadRgbaImage(kTrayIcon, icon)) {
        GLFWimage image{icon.width, icon.height, icon.pixels.data()};
        glfwSetWindowIcon(window, 1, &image);
    }

    const ScreenArea screen = PrimaryScreen(width, height);
    refresh_hz_ = screen.refresh_hz;
    float scale_x = 1, scale_y = 1;
    content_scale(scale_x, scale_y);
    scale_x = ClampScale(scale_x);
    scale_y = ClampScale(scale_y);
    UiScale = scale_x;
    const int w = static_cast<int>(static_cast<float>(width) * scale_x);
    const int h = static_cast<int>(static_cast<float>(height) * scale_y);
    glfwSetWindowMonitor(window, nullptr, screen.x + screen.width / 2 - w / 2, screen.y + screen.height / 2 - h / 2, w,
                         h, GLFW_DONT_CARE);

    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    int fb_w = 0, fb_h = 0;
    glfwGetWindowSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);

    // A window made again after a release finds the ImGui context it left: its open popups and
    // the state of its widgets are the user's.
    if (!ImGui::GetCurrentContext()) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        // ImGui's own file calls would follow any link at the name: the layout is read and
        // written here, the write as every rewrite of the program is (save_layout).
        ImGui::GetIO().IniFilename = nullptr;
        std::string layout, why;
        switch (platform::ReadWholeFile(LayoutFile(), layout, kMaxLayoutBytes, &why)) {
            case platform::ReadFileResult::kOk: ImGui::LoadIniSettingsFromMemory(layout.data(), layout.size()); break;
            case platform::ReadFileResult::kNotFound: break;
            case platform::ReadFileResult::kCannotOpen:
            case platform::ReadFileResult::kReadFailed:
                // Another user's file (a run with sudo leaves one) is not ours to replace.
                layout_unreadable_ = true;
                Log() << "Cannot read the window layout " << LayoutFile().string() << " (" << why
                      << "); it is left as it is and not saved while the program runs";
                break;
        }
    }
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    backends_ready_ = true;

    // A window made hidden draws nothing until its first frame: the atlas (the largest thing
    // the program holds) and the renderer's objects wait for that frame. A stop during the
    // start leaves the glyphs and images unloaded: no frame will draw them.
    if (shown && GoOn(start_step, "the fonts")) load_fonts();
    reset_style();
    // Each image is a step of its own.
    std::vector<std::string> images{"images/logo.png", "images/edit.png", "images/delete.png"};
    for (const auto& [locale, assets] : locale_assets) images.push_back(assets.flagImage);
    for (const std::string& image : images) {
        if (!GoOn(start_step, "the images")) break;
        load_texture(image);
    }
    return true;
}

void UI::reset_style() {
    ImGui::GetStyle() = ImGuiStyle();
    ImGui::StyleColorsDark();
    ImGui::GetStyle().ScaleAllSizes(UiScale);
}

void UI::release_window() {
    if (!window) return;
    glfwMakeContextCurrent(window);
    // A guide popup left open loads its animation again when it is next drawn.
    free_gif();
    ui_run_state.guide_gif_loaded = false;
    release_textures();
    shutdown_backends();  // the renderer's shader, buffers and font texture, then the input hooks
    renderer_objects_made_ = false;
    // The glyphs go too: the first frame of the next window builds them again (from the cache).
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    io.FontDefault = nullptr;
    font_normal = font_large = nullptr;
    fonts_loaded_ = false;
    glfwMakeContextCurrent(nullptr);
    platform::SetDialogOwner(0);
    shared.window = nullptr;
    glfwDestroyWindow(window);
    window = nullptr;
    window_shown_ = window_iconified_ = false;
    // The GL driver (most of this memory, and a thread per core) stays loaded as long
    // as the display connection it was loaded for: only a new connection lets it go.
    shared.SetWake(nullptr);
    glfwTerminate();
    if (!glfwInit()) {
        init_failed("the window system could not be initialised again");
        Log() << "The utility ends: " << init_error;
        return;
    }
    shared.SetWake(glfwPostEmptyEvent);
    // A wake posted while there was none: the loop's next rest must not sleep through it.
    glfwPostEmptyEvent();
    platform::DropIdleGraphicsDriverCode();
    platform::ReturnFreedMemory();
    Log() << "The hidden window was released";
}

void UI::load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    const int stop_fd = platform::DialogsEndedFd();
    FontBuild fonts = BuildFonts(io, locale_assets, UiScale, max_texture_size_,
                                 platform::ProgramFileHomes().cache / kFontAtlasCache, stop_fd);
    // A failed rebuild leaves the built-in font (null handles): the old fonts may have gone
    // with the atlas.
    font_normal = fonts.normal;
    font_large = fonts.large;
    fonts_loaded_ = true;
    // The program is ending (also when the stop came just after the build) and no frame will
    // draw: a renderer not made yet (its shader, the font texture) is not made now. A frame
    // after all would make it from what the atlas holds.
    if ((fonts.stopped || platform::StopSignalled(stop_fd)) && !renderer_objects_made_) return;
    // The renderer keeps its own copy of the atlas; the pixels here are not needed again
    // until the next rebuild (they are large with the Japanese ranges).
    // The renderer's shader and buffers are made once; a rebuild replaces only the texture.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    const auto upload = [this] {
        if (renderer_objects_made_) {
            ImGui_ImplOpenGL3_CreateFontsTexture();
        } else {
            renderer_objects_made_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
        }
    };
    if (CanSwizzle()) {
        CreateSingleChannelFontTexture(io, upload);
    } else {
        upload();
    }
    io.Fonts->ClearTexData();
    platform::ReturnFreedMemory();
}

void UI::handle_command(int command) {
    if (command == kCommandExit) {
        shared.Stop();
    } else if (command == kCommandToggle && shell_ready_) {
        if (window_visible()) {
            set_window_shown(false);
            WindowHiddenToTray = true;
        } else {
            if (!ensure_window()) return;
            set_window_shown(true);
            WindowHiddenToTray = false;
        }
    }
}

void UI::show_window() {
    if (!ensure_window()) return;
    if (window_iconified()) {
        glfwRestoreWindow(window);
        window_shown_ = true;
        window_iconified_ = false;
    } else {
        set_window_shown(true);
    }
    // A window not mapped yet is brought forward when its first frame maps it.
    if (map_with_first_frame_) {
        focus_with_first_frame_ = true;
    } else {
        glfwFocusWindow(window);
    }
}

void UI::set_window_shown(bool shown) {
    if (!shown) {
        glfwHideWindow(window);
        map_with_first_frame_ = focus_with_first_frame_ = false;
    } else if (window_drawn_) {
        glfwShowWindow(window);
    } else {
        // A window made hidden (a start into the tray, or again after a release) has drawn
        // nothing yet, and its first frame builds the fonts and the renderer: mapped now, it
        // would show black that long.
        map_with_first_frame_ = true;
    }
    window_shown_ = shown;
    // A hidden window is withdrawn, not minimised; one shown again comes back unminimised.
    window_iconified_ = false;
}

bool UI::window_visible() const { return window && window_shown_; }

bool UI::window_iconified() const { return window && window_shown_ && window_iconified_; }

void UI::update_tray_label() {
    const int visible = window_visible() ? 1 : 0;
    if (visible == tray_label_visible_) return;
    tray_label_visible_ = visible;
    platform::SetTrayLabel(kCommandToggle, visible ? "Hide Utility..." : "Open Utility...");
}

void UI::shutdown_backends() {
    if (!backends_ready_) return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    backends_ready_ = false;
}

void UI::save_layout(bool always) {
    if (!ImGui::GetCurrentContext() || !(always || ImGui::GetIO().WantSaveIniSettings)) return;
    ImGui::GetIO().WantSaveIniSettings = false;
    if (layout_unreadable_) return;
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    std::string error;
    if (!platform::WriteFileAtomically(LayoutFile(), std::string_view(text, size), {}, &error))
        Log() << "Failed to save the window layout: " << error;
}

void UI::destroy_context() {
    save_layout(true);
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    font_normal = font_large = nullptr;
    fonts_loaded_ = false;
}

void UI::destroy_window() {
    // Dialogs and job threads must stop naming the window before it goes.
    SetFileDialogProvider(nullptr);
    platform::SetDialogOwner(0);
    shared.window = nullptr;
    shared.SetWake(nullptr);
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    window_shown_ = window_iconified_ = false;
    glfwTerminate();
}
