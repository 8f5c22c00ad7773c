#pragma once
// The one thing that needs root, done by a helper mode of this same executable run through
// pkexec (`OrluneHID --privileged ACTION ARGS`): it checks its arguments, does that one action
// and exits. The user's instance never runs as root and goes on whatever the answer.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kPrivilegedMode = "--privileged";
// Writes the all-users autostart entry of the executable that runs the helper. No arguments.
inline constexpr const char* kPrivilegedAutostart = "autostart";
// Re-enumerates the eye camera through its "authorized" file. Arguments: the sysfs root and
// the USB device's name under <root>/bus/usb/devices.
inline constexpr const char* kPrivilegedCamera = "reenumerate-camera";

// The eye camera's USB ids, the only device the helper re-enumerates (lower-case hex).
inline constexpr const char* kEyeCameraVendor = "35bd";
inline constexpr const char* kEyeCameraProduct = "0202";

// Helper exit codes.
inline constexpr int kPrivilegedDone = 0;
inline constexpr int kPrivilegedFailed = 1;
inline constexpr int kPrivilegedRefused = 2;

// Why the helper would refuse to write the all-users autostart entry for executable, or empty
// when it would not: a program whose file, folders up to / or anything in its own folder a user
// other than root could change, a link out of its folder, or a path that no autostart entry
// may hold. Asked before the helper too, so that nobody is asked for a password in vain; a copy
// refused here gets the user's own entry instead.
std::string AutostartProgramRefusal(const std::filesystem::path& executable);

// Writes the all-users autostart entry of executable, after the checks above and those of the
// entry's folder (root's alone, no link). Every path that writes that entry comes here (the
// helper, a program started as root). kPrivilegedDone (report: what was changed on the way,
// such as a folder opened to all), kPrivilegedRefused or kPrivilegedFailed (report: why).
int WriteAllUsersAutostart(const std::filesystem::path& executable, std::string& report);

// The helper mode itself: args are those after kPrivilegedMode. Returns the exit code;
// why it refused or failed goes to standard error.
int RunPrivilegedAction(const std::vector<std::string>& args);

enum class PrivilegedResult {
    kDone,
    kNotAuthorized,  // the user dismissed or failed the authentication
    kRefused,        // the helper refused its arguments
    kFailed,         // the helper tried and failed, or pkexec could not run it
    kUnavailable,    // no helper executable was set
    kNotRootsCopy,   // someone other than root could change the helper executable: pkexec not run
    kStopped,        // the program is ending: pkexec was ended (or never started)
};

struct PrivilegedOutcome {
    PrivilegedResult result = PrivilegedResult::kUnavailable;
    std::string output;  // what pkexec and the helper said
};

// The executable that runs as the helper (this program); nothing is run until it is set.
void SetPrivilegedHelper(const std::filesystem::path& executable);

// Runs `pkexec <helper> --privileged args...` and waits for its answer, which can take as
// long as the user leaves the authentication dialog open, or until StopPrivileged. Only for a
// helper that nobody but root could change (OthersThanRootCouldChange, path_trust.h), such as the package's:
// else kNotRootsCopy, with why as output.
PrivilegedOutcome RunPrivileged(const std::vector<std::string>& args);

// Ends every running privileged call (pkexec and its process group, reaped) and makes later
// calls return kStopped at once: the program is ending and must not wait for the user.
void StopPrivileged();
// Lets calls run again after StopPrivileged (for a process that goes on, such as a test's).
void ResumePrivileged();

const char* Describe(PrivilegedResult result);

}  // namespace platform
