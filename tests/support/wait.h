#pragma once
// Waiting for what another thread has done, and counting what it logged.
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

// Polls pred every millisecond; false once the limit has passed without it holding.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
