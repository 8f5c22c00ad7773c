// The frame loop drawing into a real GLFW window through ImGui's OpenGL 3 renderer on a private
// Xvfb display, with the simulated headset in each device mode. One picture per mode is kept
// in the build folder's artifacts for a person to look at.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "platform/desktop.h"
#include "tests/support/gl_driver.h"
#include "tests/support/gl_window.h"
#include "tests/support/png_file.h"
#include "tests/support/screenshot.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tray_started_ui.h"
#include "tests/support/xvfb.h"
#include "tests/support/wait.h"
#include "ui/frame_loop.h"
#include "ui/gif_animation.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"

namespace {

using testsupport::SimIdentity;

// Pixels of the picture that are mostly red, and the count of its distinct colours (a page
// drawn at all has more than the clear colour).
struct PictureFacts {
    int red = 0;
    std::size_t colours = 0;
};

PictureFacts Facts(const testsupport::RgbaPicture& picture) {
    PictureFacts facts;
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
        const std::uint8_t* p = &picture.pixels[i];
        if (p[0] > 180 && p[1] < 60 && p[2] < 60) ++facts.red;
        const std::uint32_t colour = p[0] << 16 | p[1] << 8 | p[2];
        if (seen.size() < 64 && std::find(seen.begin(), seen.end(), colour) == seen.end()) seen.push_back(colour);
    }
    facts.colours = seen.size();
    return facts;
}

// A hidden window on a private display, ImGui drawing through both real back ends; ended in
// reverse order.
class RendererWindow {
  public:
    RendererWindow(int width, int height) {
        if (!xvfb_.ok()) return;
        testsupport::KeepGlDriverLoaded(xvfb_.display());
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(width, height, "Vantorell Orlune Utility", nullptr, nullptr);
        if (!window) return;
        glfwMakeContextCurrent(window);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::StyleColorsDark();
        ok_ = ImGui_ImplGlfw_InitForOpenGL(window, false) && ImGui_ImplOpenGL3_Init("#version 130");
    }
    ~RendererWindow() {
        if (ImGui::GetCurrentContext()) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
            ImGui::DestroyContext();
        }
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }
    bool ok() const { return ok_; }

    GLFWwindow* window = nullptr;

  private:
    testsupport::XvfbDisplay xvfb_;
    bool ok_ = false;
};

TEST(FrameLoopWindow, EachDeviceModeDrawnByTheRealRenderer) {
    testsupport::TempDir dir;
    RendererWindow gl(600, 690);
    ASSERT_TRUE(gl.ok());
    GLFWwindow* window = gl.window;
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory_symlink(std::filesystem::path(ORLUNE_ASSET_DIR) / "images", "images");
    LogFile.Open(dir.file("utility.log"));
    SetLanguage(1);
    ASSERT_TRUE(load_texture("images/logo.png"));

    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui_shared;
    config.sysfs_root = sysfs.root();
    config.sleep_ms = [](int) {};
    UI test_ui;
    UI_Run_State state;
    state.active_locale = 1;
    eyetracking::EyeTrackingRuntimeControl runtime;
    ui_shared.running = true;

    FrameServices services = NullFrameServices();
    services.sleep_ms = [](int) {};
    services.poll_events = [] { glfwPollEvents(); };
    services.begin_frame = testsupport::BeginRealFrame;
    int width = 0, height = 0;
    services.end_frame = [&](int) { testsupport::RenderToBackBuffer(window, width, height, 0); };

    struct Case {
        const char* name;
        SimIdentity identity;
        DeviceMode mode;
    } cases[] = {
        {"no-headset", SimIdentity::Absent, DeviceMode::None},
        {"normal", SimIdentity::Normal, DeviceMode::Normal},
        {"bootloader", SimIdentity::Bootloader, DeviceMode::Bootloader},
        {"camera-dfu", SimIdentity::Normal, DeviceMode::CameraDfu},
        {"fault", SimIdentity::Fault, DeviceMode::Fault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Plug(c.identity);
        HeadsetDevice device(config);
        device.ThreadStart();
        // The eye cameras in update mode have no HID identity of their own here.
        if (c.mode == DeviceMode::CameraDfu) device.SetMode(DeviceMode::CameraDfu);
        ASSERT_EQ(device.Mode(), c.mode);
        FrameLoop loop(test_ui, state, device, runtime, services);
        ASSERT_TRUE(loop.start());
        for (int pass = 0; pass < 4; ++pass) {  // the first passes settle the layout
            device.Pass();
            loop.pass();
        }
        const std::filesystem::path shot =
            std::filesystem::path(ORLUNE_ARTIFACT_DIR) / (std::string("frame-loop-") + c.name + ".png");
        ASSERT_TRUE(testsupport::SaveFramebufferPng(shot, width, height));
        testsupport::RgbaPicture picture;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        EXPECT_EQ(picture.width, 600u);
        EXPECT_EQ(picture.height, 690u);
        const PictureFacts facts = Facts(picture);
        EXPECT_GT(facts.colours, 4u) << "the logo and the page are drawn";
        // Only the page without a headset says so in red.
        if (c.mode == DeviceMode::None) {
            EXPECT_GT(facts.red, 50);
        } else {
            EXPECT_EQ(facts.red, 0);
        }
    }

    ui_shared.running = false;
    LogFile.Close();
    std::filesystem::current_path(old_cwd);
}

// A start of the window shell on a private display, in a folder with the build's images.
struct ShellScene {
    ShellScene() {
        if (!xvfb.ok()) return;
        testsupport::KeepGlDriverLoaded(xvfb.display());
        std::filesystem::create_directory_symlink(std::filesystem::path(ORLUNE_ASSET_DIR) / "images", "images");
        LogFile.Open(dir.file("utility.log"));
    }
    ~ShellScene() { LogFile.Close(); }
    bool ok() const { return xvfb.ok(); }

    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::XvfbDisplay xvfb;
};

// A shown start maps its window with the first frame: mapped earlier, the window would show
// black until that frame was drawn.
TEST(FrameLoopWindow, AShownStartMapsItsWindowWithItsFirstFrame) {
    ShellScene scene;
    ASSERT_TRUE(scene.ok());
    UI shown_ui;
    shown_ui.init(false);
    ASSERT_TRUE(shown_ui.shell_ready()) << shown_ui.init_error;
    EXPECT_EQ(glfwGetWindowAttrib(shown_ui.window, GLFW_VISIBLE), GLFW_FALSE) << "mapped before any frame";

    const FrameServices program = shown_ui.frame_services();
    ASSERT_TRUE(program.ensure_window());
    program.begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page");
    ImGui::TextUnformatted("the page, with its first frame");
    ImGui::End();
    program.end_frame(1);
    EXPECT_EQ(glfwGetWindowAttrib(shown_ui.window, GLFW_VISIBLE), GLFW_TRUE);
    EXPECT_TRUE(shown_ui.window_visible());

    shown_ui.shutdown_backends();
    shown_ui.destroy_context();
    shown_ui.destroy_window();
}

// Each step of the window shell's start looks at the stop before it begins: a stop at any of
// them leaves that step and every later one undone (each is refused in turn), and what the
// steps before made is there.
TEST(FrameLoopWindow, AStopAtAnyStepOfTheShellsStartLeavesTheRestUndone) {
    ShellScene scene;
    ASSERT_TRUE(scene.ok());
    const std::vector<std::string> images{"images/logo.png", "images/edit.png", "images/delete.png",
                                          "images/en.png", "images/jp.png"};
    const auto loaded_images = [&] {
        std::size_t loaded = 0;
        for (const std::string& image : images) loaded += find_texture(image).texture != 0 ? 1 : 0;
        return loaded;
    };
    const auto end = [](UI& shell) {
        if (ImGui::GetCurrentContext()) release_textures();
        shell.shutdown_backends();
        shell.destroy_context();
        shell.destroy_window();
    };
    std::vector<std::string> steps;
    {
        UI shell;
        shell.init(false, [&](const char* step) {
            steps.push_back(step);
            return true;
        });
        ASSERT_TRUE(shell.shell_ready()) << shell.init_error;
        EXPECT_EQ(loaded_images(), images.size());
        end(shell);
    }
    const auto first = [&](const char* step) {
        return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
    };
    ASSERT_LT(first("the images"), steps.size());
    for (std::size_t at = 0; at < steps.size(); ++at) {
        SCOPED_TRACE("stop at " + std::to_string(at) + ", " + steps[at]);
        std::size_t asked = 0;
        UI shell;
        shell.init(false, [&](const char*) { return asked++ < at; });
        EXPECT_TRUE(shell.init_error.empty()) << shell.init_error;
        EXPECT_EQ(shell.window != nullptr, at > first("the window"));
        EXPECT_EQ(shell.shell_ready(), at > first("the window"));
        EXPECT_EQ(ImGui::GetCurrentContext() != nullptr, at > first("the GL context"));
        EXPECT_EQ(ImGui::GetCurrentContext() && ImGui::GetIO().Fonts->TexID, at > first("the fonts"));
        EXPECT_EQ(loaded_images(), at > first("the images") ? at - first("the images") : 0);
        end(shell);
        if (HasFailure()) break;
    }
}

// The OpenGL objects of one kind that exist now: the driver hands out names from 1 upwards.
int LiveGlObjects(const char* is_function) {
    using Is = unsigned char (*)(unsigned);
    const auto is = reinterpret_cast<Is>(glfwGetProcAddress(is_function));
    int live = 0;
    for (unsigned name = 1; name < 2048; ++name) live += is(name) ? 1 : 0;
    return live;
}

// A scale change rebuilds the fonts: only the font texture is made again, and nothing of the
// renderer's (its shader program, its two buffers) is left behind.
TEST(FontRebuild, RecreatesOnlyTheFontTexture) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir(dir.path());
    RendererWindow gl(200, 100);
    ASSERT_TRUE(gl.ok());
    LogFile.Open(dir.file("utility.log"));
    UI ui;
    auto frame = [&] {
        testsupport::BeginRealFrame();
        ImGui::Text("scale");
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    };
    ui.load_fonts();
    frame();
    const int programs = LiveGlObjects("glIsProgram"), buffers = LiveGlObjects("glIsBuffer");
    const int textures = LiveGlObjects("glIsTexture");
    EXPECT_GE(programs, 1);
    EXPECT_GE(buffers, 2);
    for (int rebuild = 0; rebuild < 3; ++rebuild) {
        ui.load_fonts();
        frame();
        EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
    }
    EXPECT_EQ(LiveGlObjects("glIsProgram"), programs);
    EXPECT_EQ(LiveGlObjects("glIsBuffer"), buffers);
    EXPECT_EQ(LiveGlObjects("glIsTexture"), textures);
    LogFile.Close();
}

// The program's stop during a start's font build: the renderer (its shader program, buffers and
// font texture) is not made for a frame that will not come. A frame after all makes it.
TEST(FontRebuild, AStoppedBuildMakesNoRenderer) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir(dir.path());
    std::filesystem::create_directory_symlink(std::filesystem::path(ORLUNE_ASSET_DIR) / "fonts", "fonts");
    RendererWindow gl(200, 100);
    ASSERT_TRUE(gl.ok());
    LogFile.Open(dir.file("utility.log"));
    UI ui;
    const int programs = LiveGlObjects("glIsProgram"), buffers = LiveGlObjects("glIsBuffer");
    const int textures = LiveGlObjects("glIsTexture");
    platform::EndDialogs();  // what the program's stop does
    ui.load_fonts();
    platform::ResumeDialogs();
    EXPECT_NE(testsupport::ReadText(dir.file("utility.log")).find("Font atlas build given up"), std::string::npos);
    EXPECT_EQ(LiveGlObjects("glIsProgram"), programs);
    EXPECT_EQ(LiveGlObjects("glIsBuffer"), buffers);
    EXPECT_EQ(LiveGlObjects("glIsTexture"), textures);
    testsupport::BeginRealFrame();
    ImGui::Text("after all");
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    EXPECT_GT(LiveGlObjects("glIsProgram"), programs);
    EXPECT_GT(LiveGlObjects("glIsTexture"), textures);
    LogFile.Close();
}

// Hidden in the tray, an idle pass rests in the window system's wait far longer than its old
// 100 ms pace; whatever it must act on wakes it: a command from the tray or a second instance,
// a headset that connects and answers (its first-sight steps run while hidden), and the end of
// the program. The idle rest here is 30 s (a drawn pass's short one is kept), so a wake that
// did not come shows as a wait that ran out.
TEST(FrameLoopWindow, AHiddenIdleLoopIsWokenByCommandsTheHeadsetAndEachExit) {
    using namespace std::chrono_literals;
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir(dir.path());
    RendererWindow gl(600, 690);
    ASSERT_TRUE(gl.ok());
    LogFile.Open(dir.file("utility.log"));
    SetLanguage(1);
    ui_shared.SetWake(glfwPostEmptyEvent);  // as UI::init installs it

    testsupport::SimHeadset sim;
    sim.SetAutoRestart(false);
    testsupport::SysfsTree sysfs;
    std::atomic<std::uint64_t> clock{1'000'000};
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui_shared;
    config.sysfs_root = sysfs.root();
    config.now_seconds = [&] { return clock.load(); };
    config.sleep_ms = [](int) {};
    HeadsetDevice device(config);
    device.ThreadStart();
    ASSERT_EQ(device.Mode(), DeviceMode::None);

    UI test_ui;
    UI_Run_State state;
    state.settings_file = dir.file("orlune_settings.json");
    state.active_locale = 1;
    eyetracking::EyeTrackingRuntimeControl runtime;
    ui_shared.running = true;
    WindowHiddenToTray = true;

    std::atomic<bool> shown{false}, waiting{false};
    int frames = 0, waits = 0, greetings = 0;
    bool woken = false;
    FrameServices services = NullFrameServices();
    services.sleep_ms = [](int) {};
    services.poll_events = [&] {
        glfwPollEvents();
        test_ui.commands.RunPending();
    };
    services.visible = [&] { return shown.load(); };
    services.begin_frame = testsupport::BeginRealFrame;
    services.end_frame = [&](int) {
        ++frames;
        ImGui::Render();
    };
    services.toast = [&](const std::string&, const std::string&, std::function<void()>) { ++greetings; };
    services.wait_events = [&](int ms) {
        if (ms < kIdleWaitMs) {  // a drawn pass's rest
            glfwWaitEventsTimeout(ms / 1000.0);
            return;
        }
        ++waits;
        const auto start = std::chrono::steady_clock::now();
        waiting = true;
        glfwWaitEventsTimeout(30.0);
        waiting = false;
        woken = std::chrono::steady_clock::now() - start < 20s;
    };
    FrameLoop loop(test_ui, state, device, runtime, services);
    ASSERT_TRUE(loop.start());
    glfwPollEvents();  // what creating the window queued

    // One pass, while another thread does what wakes it (the device thread, the tray...).
    auto pass_woken_by = [&](const std::function<void()>& act) {
        std::thread other([&] {
            while (!waiting) std::this_thread::yield();
            act();
        });
        const int waits_before = waits;
        loop.pass();
        other.join();
        return waits == waits_before + 1 && woken;
    };
    // The device thread's passes until what it reads has changed.
    auto device_passes_until = [&](const std::function<bool()>& done) {
        EXPECT_TRUE(testsupport::PassUntil([&] { device.Pass(); }, done));
    };

    EXPECT_TRUE(pass_woken_by([&] { test_ui.commands.Post([&] { shown = true; }); })) << "a command";
    loop.pass();
    EXPECT_EQ(frames, 1) << "the command showed the window";
    shown = false;
    WindowHiddenToTray = true;

    // Plugged in while hidden: the device thread's reopen (due after 6 s of an idle window).
    EXPECT_TRUE(pass_woken_by([&] {
        sim.Plug(SimIdentity::Normal);
        clock += 6;
        device.Pass();
    })) << "a headset that connects";
    EXPECT_TRUE(loop.last_pass().idle);
    // The version, then the serial, each asked for by a pass that the answer wakes.
    EXPECT_TRUE(pass_woken_by([&] { device_passes_until([&] { return !device.firmwareVersion.Get().empty(); }); }))
        << "the version";
    EXPECT_TRUE(pass_woken_by([&] { device_passes_until([&] { return !device.serial.Get().empty(); }); }))
        << "the serial";
    // The exit of a second instance or of a termination signal; the pass it ends greeted the
    // new headset first.
    EXPECT_TRUE(pass_woken_by([&] {
        ui_shared.running = false;
        ui_shared.Wake();
    })) << "the exit";
    EXPECT_EQ(state.hmd_history, (std::vector<std::string>{"VO2E00001234"}));
    EXPECT_EQ(greetings, 1);
    EXPECT_EQ(frames, 1) << "all of it while hidden";

    // The tray's "Exit..." is a command: the pass that its post wakes runs nothing yet, and the
    // next one runs it and must not then rest as an idle pass would.
    ui_shared.running = true;
    EXPECT_TRUE(pass_woken_by([&] { test_ui.commands.Post([&] { test_ui.handle_command(kCommandExit); }); }))
        << "the tray's Exit...";
    EXPECT_TRUE(ui_shared.running);
    const int waits_before = waits;
    loop.pass();
    EXPECT_FALSE(ui_shared.running);
    EXPECT_EQ(waits, waits_before + 1);
    EXPECT_TRUE(woken) << "the pass that ran the tray's Exit... rested until its bound";

    ui_shared.SetWake(nullptr);
    WindowHiddenToTray = false;
    LogFile.Close();
}

// The program's own window after a start into the tray, made by its frame services, drawn,
// released and made again: each window draws the same page (the logo and both languages' text:
// images and fonts come back, and so does an open popup), and a release leaves nothing behind
// in ImGui or in the next context.
TEST(WindowRelease, EachWindowMadeAgainDrawsThePageAsBeforeAndNothingIsLeftBehind) {
    testsupport::TrayStartedUi started;
    ASSERT_TRUE(started.ok());
    UI& program_ui = started.ui;
    EXPECT_EQ(program_ui.window, nullptr) << "a start into the tray makes no window";
    FrameServices services = program_ui.frame_services();

    struct Drawn {
        std::vector<std::uint8_t> pixels;
        int imgui_allocations = 0, textures = 0, programs = 0, buffers = 0;
    };
    // A question left open when the window was hidden is still asked when it comes back.
    bool ask = true;
    auto popups_open = [] { return ImGui::GetCurrentContext()->OpenPopupStack.Size; };
    // A few frames (the first ones settle the layout), then the last one's picture and what is
    // alive once it is drawn.
    auto draw = [&] {
        Drawn drawn;
        EXPECT_TRUE(services.ensure_window());
        if (!program_ui.window) return drawn;
        int width = 0, height = 0;
        for (int frame = 0; frame < 3; ++frame) {
            services.begin_frame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
            const TextureInfo logo = find_texture("images/logo.png");
            ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(logo.texture)),
                         ImVec2(static_cast<float>(logo.width) / 3, static_cast<float>(logo.height) / 3));
            ImGui::PushFont(program_ui.font_large);
            ImGui::TextUnformatted("Orlune \xE3\x83\x98\xE3\x83\x83\xE3\x83\x89\xE3\x82\xBB\xE3\x83\x83\xE3\x83\x88");
            ImGui::PopFont();
            if (ask) ImGui::OpenPopup("Question");
            ask = false;
            // Not modal: a modal one fades the page in over time, which is no matter here.
            if (ImGui::BeginPopup("Question")) {
                ImGui::TextUnformatted("Still asked?");
                ImGui::EndPopup();
            }
            ImGui::End();
            testsupport::RenderToBackBuffer(program_ui.window, width, height, 0);
        }
        drawn.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, drawn.pixels.data());
        drawn.imgui_allocations = ImGui::GetIO().MetricsActiveAllocations;
        drawn.textures = LiveGlObjects("glIsTexture");
        drawn.programs = LiveGlObjects("glIsProgram");
        drawn.buffers = LiveGlObjects("glIsBuffer");
        return drawn;
    };

    const Drawn first = draw();
    ASSERT_FALSE(first.pixels.empty());
    ASSERT_EQ(popups_open(), 1);
    EXPECT_NE(program_ui.font_large, nullptr);
    // The logo, two flags, two icons and the font atlas.
    EXPECT_EQ(first.textures, 6);
    EXPECT_GE(first.programs, 1);
    const auto lit = std::count_if(first.pixels.begin(), first.pixels.end(), [](std::uint8_t c) { return c > 200; });
    EXPECT_GT(lit, 100) << "the logo and the text are drawn";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A guide's animation in this context: its texture name must not reach the next one,
        // where it would name another image.
        ASSERT_TRUE(load_gif("images/align.gif"));
        ui_run_state.guide_gif_loaded = true;
        services.release_window();
        EXPECT_EQ(gif_animation.texture, 0u);
        EXPECT_FALSE(ui_run_state.guide_gif_loaded) << "the guide loads its animation again";
        EXPECT_EQ(program_ui.window, nullptr);
        EXPECT_EQ(find_texture("images/logo.png").texture, 0u);
        EXPECT_EQ(popups_open(), 1);
        EXPECT_TRUE(ui_shared.running) << "the window system started again";
        const Drawn again = draw();
        EXPECT_TRUE(again.pixels == first.pixels) << "the page as the first window drew it";
        EXPECT_EQ(again.imgui_allocations, first.imgui_allocations);
        EXPECT_EQ(again.textures, first.textures);
        EXPECT_EQ(again.programs, first.programs);
        EXPECT_EQ(again.buffers, first.buffers);
        EXPECT_EQ(popups_open(), 1);
    }
}

}  // namespace
