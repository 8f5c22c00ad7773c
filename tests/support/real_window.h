#pragma once
// An ImGui window drawn by the real GLFW and OpenGL 3 back ends with the program's own fonts
// (both languages in one atlas), for screenshots on a private Xvfb display. One per test;
// glfwInit must have succeeded.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/support/gl_window.h"
#include "tests/support/screenshot.h"
#include "ui/ui.h"

namespace testsupport {

class RealWindow {
  public:
    // assets: the UI's locale assets, font files relative to asset_dir.
    RealWindow(int width, int height, std::map<int, LocaleAssets> assets, const std::string& asset_dir) {
        int max_texture = 0;
        window_ = CreateHiddenGlWindow(width, height, "screenshot", &max_texture);
        if (!window_) return;
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        ImGui::StyleColorsDark();
        for (auto& [key, a] : assets) a.fontFile = asset_dir + "/" + a.fontFile;
        fonts = BuildFonts(io, assets, 1.0f, max_texture);
        ok_ = ImGui_ImplGlfw_InitForOpenGL(window_, false) && ImGui_ImplOpenGL3_Init("#version 130");
    }
    RealWindow(const RealWindow&) = delete;
    RealWindow& operator=(const RealWindow&) = delete;
    ~RealWindow() {
        if (!window_) return;
        if (ok_) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext();
        glfwDestroyWindow(window_);
    }
    bool ok() const { return ok_; }
    GLFWwindow* window() const { return window_; }

    // One frame: draw runs inside a borderless host window covering the display.
    void Frame(const std::function<void()>& draw) { RenderHostFrame(window_, draw, fb_width_, fb_height_); }
    bool Save(const std::filesystem::path& path) const { return SaveFramebufferPng(path, fb_width_, fb_height_); }

    FontBuild fonts;

  private:
    GLFWwindow* window_ = nullptr;
    bool ok_ = false;
    int fb_width_ = 0, fb_height_ = 0;
};

}  // namespace testsupport
