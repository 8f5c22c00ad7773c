#pragma once
// An ImGui window drawn by the real GLFW and OpenGL 3 back ends with the program's own fonts
// (both languages in one atlas), for screenshots on a private Xvfb display. One per test;
// glfwInit must have succeeded.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/support/screenshot.h"
#include "ui/ui.h"

namespace testsupport {

class RealWindow {
  public:
    // assets: the UI's locale assets, font files relative to asset_dir.
    RealWindow(int width, int height, std::map<int, LocaleAssets> assets, const std::string& asset_dir) {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        window_ = glfwCreateWindow(width, height, "screenshot", nullptr, nullptr);
        if (!window_) return;
        glfwMakeContextCurrent(window_);
        int max_texture = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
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

    // One frame: draw runs inside a borderless host window covering the display.
    void Frame(const std::function<void()>& draw) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        draw();
        ImGui::End();
        ImGui::Render();
        glfwGetFramebufferSize(window_, &fb_width_, &fb_height_);
        glViewport(0, 0, fb_width_, fb_height_);
        glClearColor(0.08f, 0.08f, 0.08f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    bool Save(const std::filesystem::path& path) const { return SaveFramebufferPng(path, fb_width_, fb_height_); }

    FontBuild fonts;

  private:
    GLFWwindow* window_ = nullptr;
    bool ok_ = false;
    int fb_width_ = 0, fb_height_ = 0;
};

}  // namespace testsupport
