#pragma once
// A hidden GLFW window with an OpenGL 3.0 context for tests that draw with ImGui's real back
// ends, and one frame of a host window covering the display rendered into its back buffer.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <functional>
#include <map>
#include <string>

#include "ui/ui.h"

namespace testsupport {

// The window with its context current, and the largest texture that context takes; null when
// no window could be made.
inline GLFWwindow* CreateHiddenGlWindow(int width, int height, const char* title, int* max_texture) {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!window) return nullptr;
    glfwMakeContextCurrent(window);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, max_texture);
    return window;
}

// A new ImGui frame through the real back ends.
inline void BeginRealFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

// Ends the ImGui frame and draws it over the clear colour into the back buffer (fb_w x fb_h),
// where a picture is read from.
inline void RenderToBackBuffer(GLFWwindow* window, int& fb_w, int& fb_h, float clear_grey = 0.08f) {
    ImGui::Render();
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(clear_grey, clear_grey, clear_grey, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// body runs inside the host window; the frame stays in the back buffer (fb_w x fb_h).
inline void RenderHostFrame(GLFWwindow* window, const std::function<void()>& body, int& fb_w, int& fb_h) {
    glfwPollEvents();
    BeginRealFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    RenderToBackBuffer(window, fb_w, fb_h);
}

// An ImGui context drawing through the real back ends into window, with page's fonts built at
// scale 1 from the build's assets (ORLUNE_ASSET_DIR); false when the fonts or a back end fail.
inline bool InitRealImGui(GLFWwindow* window, UI& page, int max_texture) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    ImGui::StyleColorsDark();
    std::map<int, LocaleAssets> assets = page.locale_assets;
    for (auto& [key, a] : assets) a.fontFile = std::string(ORLUNE_ASSET_DIR) + "/" + a.fontFile;
    const FontBuild fonts = BuildFonts(io, assets, 1.0f, max_texture);
    page.font_normal = fonts.normal;
    page.font_large = fonts.large;
    return fonts.normal != nullptr && ImGui_ImplGlfw_InitForOpenGL(window, false) &&
           ImGui_ImplOpenGL3_Init("#version 130");
}

}  // namespace testsupport
