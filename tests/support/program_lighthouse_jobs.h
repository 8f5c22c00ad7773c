#pragma once
// The program's own lighthouse jobs (lighthouse_jobs) turned towards a test's headset, with
// quick waits and their message boxes recorded; put back as they were afterwards.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "steamvr/lighthouse_jobs.h"

namespace testsupport {

class ProgramLighthouseJobs {
  public:
    explicit ProgramLighthouseJobs(HeadsetDevice& device) : saved_(lighthouse_jobs.services()) {
        LighthouseJobServices& s = lighthouse_jobs.services();
        s.device = &device;
        s.message_box = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            messages_.push_back(text);
        };
        s.file_retry_wait = s.upload_settle_wait = s.flash_settle_wait = std::chrono::milliseconds(5);
        s.dialogue_timeout = std::chrono::seconds(20);
    }
    ~ProgramLighthouseJobs() {
        lighthouse_jobs.Join();
        lighthouse_jobs.services() = saved_;
    }
    ProgramLighthouseJobs(const ProgramLighthouseJobs&) = delete;
    ProgramLighthouseJobs& operator=(const ProgramLighthouseJobs&) = delete;

    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    LighthouseJobServices saved_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace testsupport
