#pragma once
// The machine's own all-users autostart entry of the program (an installed copy's), which
// always counts. scripts/test_suite hides it behind an empty folder where it can make a private
// mount namespace (as root); a test whose outcome it would change skips where it is seen.
#include <filesystem>

namespace testsupport {

inline constexpr const char* kMachineEntrySkip =
    "this machine has the program's entry in /etc/xdg/autostart, which always counts";

inline bool MachineHasAutostartEntry() {
    std::error_code ec;
    return std::filesystem::exists("/etc/xdg/autostart/OrluneHID.desktop", ec);
}

}  // namespace testsupport
