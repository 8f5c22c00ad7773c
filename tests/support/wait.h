#pragma once
// Waiting for what another thread has done, and counting what it logged.
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

// The bound of a wait: what a sanitized build on a loaded machine may need, and only ever
// reached when the awaited thing does not come.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// Polls pred every millisecond; false once the limit has passed without it holding.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = kWaitLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs pass (a step of the code under test, e.g. one device and frame pass) until done holds;
// false once the limit has passed without it.
template <class Pass, class Done>
bool PassUntil(Pass pass, Done done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pass();
    }
    return true;
}

// Occurrences of part in text, overlapping ones included.
inline int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
