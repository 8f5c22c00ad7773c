#pragma once
// A hidden GLFW window with ImGui's real GLFW and OpenGL 3 back ends and the real fonts, for
// tests that draw a page as the program would and save the picture. Needs a display (Xvfb)
// and glfwInit before it is made.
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

class PageRenderer {
  public:
    // The fonts of assets (file names relative to asset_dir), at the scale.
    PageRenderer(int width, int height, float scale, std::map<int, LocaleAssets> assets,
                 const std::string& asset_dir) {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        window_ = glfwCreateWindow(width, height, "page", nullptr, nullptr);
        if (!window_) return;
        glfwMakeContextCurrent(window_);
        int max_texture = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        ImGui::StyleColorsDark();
        ImGui::GetStyle().ScaleAllSizes(scale);
        for (auto& [key, a] : assets) a.fontFile = asset_dir + "/" + a.fontFile;
        fonts = BuildFonts(io, assets, scale, max_texture);
        ok_ = ImGui_ImplGlfw_InitForOpenGL(window_, false) && ImGui_ImplOpenGL3_Init("#version 130");
    }
    ~PageRenderer() {
        if (!window_) return;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window_);
    }
    PageRenderer(const PageRenderer&) = delete;
    PageRenderer& operator=(const PageRenderer&) = delete;

    bool ok() const { return window_ && ok_; }

    // Draws the page in a host window over the whole display for a few frames (the first
    // ones settle the layout); how far the page runs past the window's bottom.
    float Draw(const std::function<void()>& page) {
        float overflow = 0;
        for (int frame = 0; frame < 3; ++frame) {
            glfwPollEvents();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            page();
            overflow = ImGui::GetScrollMaxY();
            ImGui::End();
            ImGui::Render();
            glfwGetFramebufferSize(window_, &fb_width_, &fb_height_);
            glViewport(0, 0, fb_width_, fb_height_);
            glClearColor(0.08f, 0.08f, 0.08f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        return overflow;
    }

    bool Save(const std::filesystem::path& path) const { return SaveFramebufferPng(path, fb_width_, fb_height_); }

    FontBuild fonts;

  private:
    GLFWwindow* window_ = nullptr;
    bool ok_ = false;
    int fb_width_ = 0, fb_height_ = 0;
};

}  // namespace testsupport
