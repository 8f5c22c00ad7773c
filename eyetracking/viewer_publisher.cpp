/*
 * Shows each eye's picture with its gaze markers through one long-lived host thread. ViewerHost
 * keeps, under one mutex, the newest picture per window and a queue of work. Its Run loop swaps
 * both out, releases the mutex, and makes every window call itself. ViewerPublisher smooths each
 * sample, draws the grid and markers on a mirrored copy of the eye image, and passes the result to
 * show. Show, Call, CloseWindows and Visible all go through available(), which on its first
 * success loads the window library and starts the host thread.
 */
#include "eyetracking/viewer_publisher.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "core/ui_shared.h"
#include "eyetracking/opencv_windows.h"
#include "eyetracking/runtime_log.h"
#include "platform/desktop_windows.h"

namespace eyetracking {
namespace {

// A window call that waits longer than this is given up, so the runtime never hangs on it.
constexpr std::chrono::seconds kCallLimit{5};

// Formats into a fixed 32-byte buffer, which snprintf never overruns; the "%.1f" labels drawn
// here, "0.0" to "1.0", are far shorter.
std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

ViewerHost& ViewerHost::Instance() {
    // Function-local static: it is built on first use and destroyed at program end, when the
    // destructor's Shutdown joins the thread.
    static ViewerHost host;
    return host;
}

ViewerHost::~ViewerHost() { Shutdown(); }

bool ViewerHost::available() {
    std::lock_guard lock(mutex_);
    // The check runs once; its 0 or 1 is cached, so a missing display or library is not retried
    // later.
    if (availability_ < 0) {
        const char* qpa = std::getenv("QT_QPA_PLATFORM");
        const bool offscreen = qpa && std::string(qpa) == "offscreen";
        // The precedence is (offscreen || reachable) ? 1 : 0, and DesktopReachable is only asked
        // when Qt's platform is not "offscreen".
        availability_ = offscreen || platform::DesktopReachable() ? 1 : 0;
        if (!availability_) LogLine("Viewer unavailable: no display to show the eye images on.");
        if (availability_) {
            std::string error;
            windows_ = LoadOpenCvWindowCalls(DefaultWindowLibrary(), error);
            if (!windows_) {
                availability_ = 0;
                LogLine("Viewer unavailable: the window library could not be loaded: " + error);
            }
        }
    }
    // The thread starts lazily, at most once; once Shutdown has set stopping_, no thread is
    // started again.
    if (availability_ && !started_ && !stopping_) {
        started_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    // After Shutdown this reports false even though availability_ stays 1, so later Show and Call
    // do nothing.
    return availability_ == 1 && !stopping_;
}

void ViewerHost::Show(const std::string& window, const cv::Mat& image) {
    if (!available()) return;
    {
        std::lock_guard lock(mutex_);
        // This replaces any picture the host has not shown yet, so a slow host skips straight to
        // the newest one and the map never grows past one entry per window.
        pending_[window] = image;
    }
    changed_.notify_all();
}

bool ViewerHost::Call(std::function<void()> work) {
    if (!available()) return false;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // The completion state is shared with the queued lambda, so it stays valid when the caller
    // stops waiting before the host runs the work.
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(mutex_);
        calls_.push_back([work = std::move(work), done] {
            work();
            std::lock_guard l(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    }
    changed_.notify_all();
    std::unique_lock l(done->mutex);
    // False after kCallLimit (5 s) without completion; the work stays queued and may still run
    // after the caller has returned.
    return done->cv.wait_for(l, kCallLimit, [&] { return done->done; });
}

void ViewerHost::CloseWindows(const std::vector<std::string>& windows) {
    {
        std::lock_guard lock(mutex_);
        // Pictures not yet shown are dropped first, so the host's next pass does not reopen a
        // window that this call closes.
        for (const auto& w : windows) pending_.erase(w);
    }
    // The windows stay the host's: the captured list is copied into the call.
    Call([this, windows] {
        for (const auto& w : windows) {
            auto it = created_.find(w);
            // created_ holds true only for windows shown and not since closed; the rest are
            // skipped.
            if (it == created_.end() || !it->second) continue;
            it->second = false;
            try {
                // Asked about a window when none exists at all, the library throws.
                if (windows_->visible_property(w) >= 1) windows_->destroy(w);
                // Gives the library one short pass over its events after the destroy.
                windows_->wait_key(1);
            } catch (...) {
            }
        }
    });
}

bool ViewerHost::Visible(const std::string& window) {
    // Shared with the call, which may still run after a wait that gave up.
    auto visible = std::make_shared<std::atomic<bool>>(false);
    Call([this, visible, window] {
        auto it = created_.find(window);
        if (it == created_.end() || !it->second) return;
        try {
            *visible = windows_->visible_property(window) >= 1;
        } catch (...) {
        }
    });
    // False when the window is unknown or closed, when the query threw, or when Call gave up
    // before the host answered.
    return *visible;
}

void ViewerHost::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the Run loop's wait predicate sees it.
        stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when the thread was never started.
    if (thread_.joinable()) thread_.join();
}

std::uint64_t ViewerHost::passes() {
    std::lock_guard lock(mutex_);
    return passes_;
}

void ViewerHost::Run() {
    // The window library sets the process's locale from the environment when it starts; the
    // program's own (numbers and text read and written as "C") is put back at once.
    const std::string program_locale = std::setlocale(LC_ALL, nullptr);
    const auto keep_program_locale = [&program_locale] {
        if (program_locale != std::setlocale(LC_ALL, nullptr)) std::setlocale(LC_ALL, program_locale.c_str());
    };
    // The mutex is held only while waiting and swapping; window calls run without it, so callers
    // of Show and Call never wait on the window library.
    std::unique_lock lock(mutex_);
    bool any = false;
    for (;;) {
        const auto work = [this] { return stopping_ || !pending_.empty() || !calls_.empty(); };
        // Open windows need their events handled now and then; without any, only work wakes us.
        if (any) changed_.wait_for(lock, std::chrono::milliseconds(10), work);
        else changed_.wait(lock, work);
        // Counts every wakeup, including each 10 ms timeout while windows are open.
        ++passes_;
        // Stopping wins over queued work: pictures and calls still waiting are never run, and
        // their callers' waits end at the time limit.
        if (stopping_) break;
        std::map<std::string, cv::Mat> pictures;
        pictures.swap(pending_);
        std::vector<std::function<void()>> calls;
        calls.swap(calls_);
        lock.unlock();
        any = false;
        for (auto& [window, image] : pictures) {
            try {
                windows_->show(window, image);
                // created_ is touched only on this thread, so it needs no lock; a show that throws
                // leaves the window unmarked.
                created_[window] = true;
            } catch (...) {
            }
        }
        keep_program_locale();
        for (auto& call : calls) call();
        keep_program_locale();
        // Decides whether the next wait times out after 10 ms or sleeps until work arrives.
        for (const auto& [window, shown] : created_) any = any || shown;
        // The windows' events: drawing, moving, the user closing them.
        if (any) {
            try {
                windows_->wait_key(1);
            } catch (...) {
            }
        }
        // Taken again before the wait predicate reads the shared fields.
        lock.lock();
    }
    // Windows still open at program end are left to the process's end: the window library
    // may already be torn down by then.
}

ViewerPublisher::ViewerPublisher() {
    // The filters are seeded with the default intensity, so samples before any Apply are already
    // smoothed.
    ResetFilters();
    show = [](const std::string& window, const cv::Mat& image) {
        ViewerHost::Instance().Show(window, image);
    };
    // OnData receives whatever the Publisher emits; the last argument, constantly true, ties
    // publishing to no state of this output.
    publisher_ = std::make_unique<Publisher>(
        40, 10, NewestSample, [this](const EyeTrackingData& sample) { OnData(sample); }, [] { return true; });
}

void ViewerPublisher::Apply(const EyeTrackingConfig& config, const FrustumData&) {
    smoothing_intensity = config.smoothing_intensity;
    smoothing_enabled = config.smoothing_enabled;
    // Fresh filters keep the history of the old intensity from carrying over.
    ResetFilters();
}

void ViewerPublisher::ResetFilters() {
    // All four filters start as copies of the same seeded filter.
    left_x_filter = left_y_filter = right_x_filter = right_y_filter = SeededFilter(smoothing_intensity);
}

void ViewerPublisher::CloseWindows() {
    ViewerHost::Instance().CloseWindows({kLeftEyeWindow, kRightEyeWindow});
}

void ViewerPublisher::DrawGrid(cv::Mat& image, float scale) {
    const cv::Scalar line(128), text(255);
    for (int i = 0; i <= 4; ++i) {
        const std::string label = Format("%.1f", i * 0.25);
        // Lines fall at quarters of the width; for 640 columns x is 0, 160, 320, 480 and 640.
        const int x = static_cast<int>(i * image.cols * 0.25);
        cv::line(image, {x, 0}, {x, image.rows}, line, 1, cv::LINE_8);
        cv::putText(image, label, {x + 5, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5 * scale, text, 1);
    }
    for (int i = 0; i <= 4; ++i) {
        const std::string label = Format("%.1f", i * 0.25);
        const int y = static_cast<int>(i * image.rows * 0.25);
        cv::line(image, {0, y}, {image.cols, y}, line, 1, cv::LINE_8);
        cv::putText(image, label, {5, y + 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5 * scale, text, 1);
    }
}

void ViewerPublisher::DrawPoint(cv::Mat& image, float x, float y, int grey, const std::string& label,
                                float dx, float dy, float scale) {
    const int px = static_cast<int>(image.cols * x);
    // y counts up from the bottom: on 480 rows, y = 0.25 gives py = 360.
    const int py = static_cast<int>((1 - y) * image.rows);
    cv::circle(image, {px, py}, static_cast<int>(5 * scale), cv::Scalar(grey), cv::FILLED, cv::LINE_8);
    char text[256];
    std::snprintf(text, sizeof text, "%s: (%.2f, %.2f)", label.c_str(), x, y);
    // The label sits 10 pixels right of the marker, shifted by dx and dy, all scaled; "Filtered"
    // is drawn 15 pixels higher than "Raw" so the two labels do not overlap.
    cv::putText(image, text, {px + static_cast<int>((dx + 10) * scale), py + static_cast<int>(dy * scale)},
                cv::FONT_HERSHEY_SIMPLEX, 0.5 * scale, cv::Scalar(grey), 1);
}

cv::Mat ViewerPublisher::Render(const cv::Mat& eye, float x, float y, float fx, float fy, float scale) const {
    cv::Mat image;
    // flipCode 1 mirrors left to right.
    cv::flip(eye, image, 1);
    if (scale != 1.0f) cv::resize(image, image, cv::Size(), scale, scale, cv::INTER_LINEAR);
    DrawGrid(image, scale);
    // x stays as it is on the mirrored picture; y counts from the bottom.
    DrawPoint(image, x, y, 100, "Raw", 0, 0, scale);
    DrawPoint(image, fx, fy, 255, "Filtered", 0, -15, scale);
    return image;
}

void ViewerPublisher::OnData(const EyeTrackingData& s) {
    // The filters take time in seconds.
    const double now = now_ms() / 1000.0;
    // Raw values are the default, so with smoothing off both markers land on the same point.
    float f[4] = {s.left_x, s.left_y, s.right_x, s.right_y};
    if (smoothing_enabled) {
        f[0] = left_x_filter.Filter(s.left_x, now);
        f[1] = left_y_filter.Filter(s.left_y, now);
        f[2] = right_x_filter.Filter(s.right_x, now);
        f[3] = right_y_filter.Filter(s.right_y, now);
    }
    // The UI scale is read for each sample, so a change applies to the next picture.
    const float scale = ui_shared.ui_scale.load();
    // An eye without an image leaves its window untouched.
    if (!s.left_image.empty())
        show(kLeftEyeWindow, Render(s.left_image, s.left_x, s.left_y, f[0], f[1], scale));
    if (!s.right_image.empty())
        show(kRightEyeWindow, Render(s.right_image, s.right_x, s.right_y, f[2], f[3], scale));
}

}  // namespace eyetracking
