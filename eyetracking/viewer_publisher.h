#pragma once
// The viewer output: each eye's camera image in its own window, "Left Eye" and "Right Eye",
// with a quarter grid and two markers, the published gaze point ("Raw") and the same point
// after the smoothing filters ("Filtered"). A diagnostic view: it writes nothing.
//
// OpenCV's windows belong to the thread that first showed one; once that thread has ended,
// later windows hang. So one thread of the process's lifetime, the ViewerHost, makes every
// window call; the runtime's thread only draws and hands the pictures over.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>
#include <thread>
#include <vector>

#include "eyetracking/geometry.h"
#include "eyetracking/publisher.h"
#include "eyetracking/runtime.h"

namespace eyetracking {

struct OpenCvWindowCalls;

inline constexpr const char* kLeftEyeWindow = "Left Eye";
inline constexpr const char* kRightEyeWindow = "Right Eye";

class ViewerHost {
  public:
    // The process's host, started on first use.
    static ViewerHost& Instance();
    ~ViewerHost();

    // Whether windows can be shown at all: without a reachable display the window library
    // would end the process, so then nothing is shown.
    bool available();
    // Shows the picture in the window, created when needed; the newest picture wins.
    void Show(const std::string& window, const cv::Mat& image);
    // Destroys those of the windows that are visible; returns once that is done.
    void CloseWindows(const std::vector<std::string>& windows);
    // Whether the window is shown now, as the window library says.
    bool Visible(const std::string& window);
    // Ends the host's thread (at program end, once the runtime has ended).
    void Shutdown();
    // How often the host's thread has woken up (it sleeps while there is nothing to do).
    std::uint64_t passes();

  private:
    ViewerHost() = default;
    void Run();
    // Runs work on the host's thread and waits for it; false when the host could not run it.
    bool Call(std::function<void()> work);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
    int availability_ = -1;                     // -1 not yet checked
    std::map<std::string, cv::Mat> pending_;    // newest picture per window
    std::vector<std::function<void()>> calls_;  // work waiting for the host's thread
    std::map<std::string, bool> created_;       // owned by the host's thread
    const OpenCvWindowCalls* windows_ = nullptr;  // set with availability_
    std::uint64_t passes_ = 0;
};

class ViewerPublisher : public RuntimeOutput {
  public:
    ViewerPublisher();

    // The viewer step of ApplyConfig: the smoothing settings and fresh filters.
    void Apply(const EyeTrackingConfig& config, const FrustumData& frustum) override;
    // Closes the windows.
    void Close() override { CloseWindows(); }
    Publisher* publisher() override { return publisher_.get(); }

    void OnData(const EyeTrackingData& sample);
    void CloseWindows();
    static void DrawGrid(cv::Mat& image, float scale);
    static void DrawPoint(cv::Mat& image, float x, float y, int grey, const std::string& label, float dx,
                          float dy, float scale);
    // The eye image mirrored, scaled and drawn on (what OnData shows).
    cv::Mat Render(const cv::Mat& eye, float x, float y, float fx, float fy, float scale) const;

    float smoothing_intensity = 0.8f;
    bool smoothing_enabled = true;
    OneEuroFilter left_x_filter, left_y_filter, right_x_filter, right_y_filter;
    std::function<double()> now_ms = NowMs;
    // Where the drawn pictures go: the ViewerHost, unless a test looks at them.
    std::function<void(const std::string&, const cv::Mat&)> show;

  private:
    void ResetFilters();
    std::unique_ptr<Publisher> publisher_;
};

}  // namespace eyetracking
