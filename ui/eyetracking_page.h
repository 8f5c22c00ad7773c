#pragma once
// The eye-tracking page (UI::eyetracking_page) with its models section (UI::model_section):
// what they reach outside ImGui. The defaults are the program's; tests replace them.
#include <cstddef>
#include <functional>
#include <string>

struct GLFWwindow;
namespace eyetracking {
class ModelServiceClient;
class ModelStore;
}  // namespace eyetracking

struct EyetrackingPageServices {
    eyetracking::ModelServiceClient* client;
    eyetracking::ModelStore* store;
    // The clipboard's text through GLFW; empty when it holds none.
    std::function<std::string(GLFWwindow* window)> read_clipboard;

    EyetrackingPageServices();
};

extern EyetrackingPageServices eyetracking_page_services;

// The longest token the field takes, in bytes; its edit buffer holds one more for the end.
inline constexpr std::size_t kTokenMaxBytes = 256;
