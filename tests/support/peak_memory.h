#pragma once
// The test process's peak resident memory as the kernel counts it, and a fresh start of that
// count, so that a test sees its own peak and not an earlier test's.
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// VmHWM in bytes; 0 when it cannot be read.
inline std::size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::size_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return 0;
}

// Sets the peak to what is resident now; false when the kernel refuses.
inline bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace testsupport
