#include "platform/privileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/owned_fd.h"
#include "platform/path_trust.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/session.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::mutex helper_mutex;
fs::path helper_executable;
// Seen by every running call's wait, which then ends pkexec's process group.
std::atomic<bool> privileged_stopped{false};

// A user who authenticated through pkexec chooses nothing about where root writes: the
// folders that the environment could name are then the system's own.
bool CalledByAUser() {
    const char* uid = std::getenv("PKEXEC_UID");
    return uid && *uid && std::string(uid) != "0";
}

int Refuse(const std::string& why) {
    std::cerr << "privileged helper refused: " << why << std::endl;
    return kPrivilegedRefused;
}

int Fail(const std::string& why) {
    std::cerr << "privileged helper failed: " << why << std::endl;
    return kPrivilegedFailed;
}

std::string Attribute(const fs::path& file) {
    std::string text = ReadWholeFile(file).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// "1-4" or "3-1.2.4": a USB device, not an interface ("1-4:1.0"), a hub ("usb1") or a path.
bool IsUsbDeviceName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == dash) continue;
        if (!(c >= '0' && c <= '9') && !(c == '.' && i > dash + 1 && name[i - 1] != '.')) return false;
    }
    return name.back() != '.';
}

bool WriteAuthorized(int dir_fd, const char* value) {
    // Never through a link: the file must be the device's own attribute.
    OwnedFd fd(::openat(dir_fd, "authorized", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    const bool ok = ::write(fd.get(), value, 1) == 1;
    return fd.Close() == 0 && ok;
}

int ReenumerateCamera(const std::vector<std::string>& args) {
    if (args.size() != 3) return Refuse("expected a sysfs root and a device name");
    const fs::path root = args[1];
    const std::string name = args[2];
    if (CalledByAUser() && root != "/sys")
        return Refuse("only /sys may be named by a user: " + root.string());
    if (!IsUsbDeviceName(name)) return Refuse("not a USB device name: " + name);
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return Refuse("no sysfs root at " + root.string());
    const fs::path device = fs::canonical(root / "bus" / "usb" / "devices" / name, ec);
    if (ec) return Refuse("no device " + name);
    // sysfs links its device list into the device tree; the link may not leave the root.
    const auto rel = device.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..")
        return Refuse("device outside the sysfs root: " + device.string());
    if (Attribute(device / "idVendor") != kEyeCameraVendor ||
        Attribute(device / "idProduct") != kEyeCameraProduct)
        return Refuse("not the eye camera: " + name);
    const OwnedFd dir(::open(device.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Fail("cannot open " + device.string());
    struct stat st {};
    const bool plain =
        ::fstatat(dir.get(), "authorized", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    bool ok = false;
    if (plain) ok = WriteAuthorized(dir.get(), "0") && WriteAuthorized(dir.get(), "1");
    if (!plain) return Refuse("no plain authorized file in " + device.string());
    return ok ? kPrivilegedDone : Fail("cannot write " + (device / "authorized").string());
}

// Whether at lies in folder or is folder itself.
bool Within(const fs::path& at, const fs::path& folder) {
    const fs::path inside = at.lexically_relative(folder);
    return !inside.empty() && *inside.begin() != "..";
}

// Where target, as named by a link in the real folder from, leads when followed hop by hop as
// the kernel does; nullopt when a step of the way leaves folder and the folders on the way to
// it (root's alone). So a link that ends inside but passes through another user's link, which
// that user may point elsewhere at any time, leads out all the same.
std::optional<fs::path> FollowWithin(const fs::path& folder, fs::path from, const fs::path& target, int& hops) {
    if (target.is_absolute()) from = "/";
    for (const fs::path& part : target.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            from = from.parent_path();
        } else {
            from /= part;
            struct stat st {};
            if (::lstat(from.c_str(), &st) != 0) return std::nullopt;
            if (S_ISLNK(st.st_mode)) {
                std::error_code ec;
                const fs::path next = fs::read_symlink(from, ec);
                if (ec || ++hops > 40) return std::nullopt;  // the kernel's own limit
                const std::optional<fs::path> led = FollowWithin(folder, from.parent_path(), next, hops);
                if (!led) return std::nullopt;
                from = *led;
            }
        }
        if (!Within(from, folder) && !Within(folder, from)) return std::nullopt;
    }
    return from;
}

// Why a user other than root could change what the program loads, runs or reads from its
// folder (its libraries and plug-ins, the SteamVR driver, its images and fonts), or empty:
// everything below the folder is root's, writable by nobody else, and a link stays inside.
std::string FolderOthersThanRootCouldChange(const fs::path& folder) {
    // Far more than an installed program holds: a folder that big is not the program's own.
    constexpr size_t kMaxEntries = 100000;
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return "cannot inspect " + folder.string();
    size_t seen = 0;
    fs::recursive_directory_iterator it(real_folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++seen > kMaxEntries) return "more than " + std::to_string(kMaxEntries) + " files in " + folder.string();
        const fs::path& at = it->path();
        if (std::string why = OthersThanRootCouldChangeEntry(at); !why.empty()) return why;
        std::error_code link_ec;
        if (fs::is_symlink(it->symlink_status(link_ec))) {
            // Where it leads is then checked as a part of the folder.
            const fs::path target = fs::read_symlink(at, link_ec);
            int hops = 0;
            const std::optional<fs::path> led =
                link_ec ? std::nullopt : FollowWithin(real_folder, at.parent_path(), target, hops);
            if (!led || !Within(*led, real_folder))
                return "a link leads out of the program's folder: " + at.string();
        }
    }
    if (ec) return "cannot read everything in " + folder.string() + ": " + ec.message();
    return {};
}

// What exists nearest to path, path itself included.
fs::path NearestExisting(fs::path path) {
    std::error_code ec;
    while (path != path.root_path() && !fs::exists(fs::symlink_status(path, ec))) path = path.parent_path();
    return path;
}

// Why root may not write file for every user's session to read, or empty: a link at the file or
// its folder, or a nearest folder that exists not root's alone.
std::string WriteRefusal(const fs::path& file) {
    std::error_code ec;
    for (const fs::path& p : {file.parent_path(), file})
        if (fs::is_symlink(fs::symlink_status(p, ec))) return "a link stands at " + p.string();
    return OthersThanRootCouldChange(NearestExisting(file.parent_path()));
}

// Writes data as file for every user's session to read, after the checks above.
int WriteForAllUsers(const fs::path& file, const std::string& data, std::string& report) {
    if (std::string why = WriteRefusal(file); !why.empty()) {
        report = why;
        return kPrivilegedRefused;
    }
    std::string error;
    if (!WriteFileForAllUsers(file, data, &error, &report)) {
        report = error.empty() ? "cannot write " + file.string() : error;
        return kPrivilegedFailed;
    }
    return kPrivilegedDone;
}

int WriteAutostart(const std::vector<std::string>& args) {
    if (args.size() != 1) return Refuse("the autostart entry takes no arguments");
    const fs::path executable = ExecutablePath();
    if (executable.empty()) return Fail("cannot find this program's path");
    std::string report;
    const int code = WriteAllUsersAutostart(executable, report);
    if (code == kPrivilegedRefused) return Refuse(report);
    if (code != kPrivilegedDone) return Fail(report);
    if (!report.empty()) std::cerr << "privileged helper: " << report << std::endl;
    return code;
}

}  // namespace

std::string AutostartProgramRefusal(const fs::path& executable) {
    // Every user's login runs the entry as that user: it may name only a program that nobody
    // but root can change, on a path that a desktop reads as written.
    if (std::string why = AutostartPathRefusal(executable); !why.empty()) return why;
    if (std::string why = OthersThanRootCouldChange(executable); !why.empty()) return why;
    return FolderOthersThanRootCouldChange(executable.parent_path());
}

int WriteAllUsersAutostart(const fs::path& executable, std::string& report) {
    report.clear();
    if (std::string why = AutostartProgramRefusal(executable); !why.empty()) {
        report = why;
        return kPrivilegedRefused;
    }
    return WriteForAllUsers(AutostartEntryPath(), AutostartEntryText(executable), report);
}

int RunPrivilegedAction(const std::vector<std::string>& args) {
    if (args.empty()) return Refuse("no action");
    if (args[0] == kPrivilegedAutostart) return WriteAutostart(args);
    if (args[0] == kPrivilegedCamera) return ReenumerateCamera(args);
    return Refuse("unknown action " + args[0]);
}

void SetPrivilegedHelper(const fs::path& executable) {
    std::lock_guard lock(helper_mutex);
    helper_executable = executable;
}

PrivilegedOutcome RunPrivileged(const std::vector<std::string>& args) {
    fs::path executable;
    {
        std::lock_guard lock(helper_mutex);
        executable = helper_executable;
    }
    PrivilegedOutcome outcome;
    if (executable.empty()) return outcome;
    if (privileged_stopped) {
        outcome.result = PrivilegedResult::kStopped;
        return outcome;
    }
    // Whoever authenticates runs this file as root: one that the user (or anything running as
    // the user) could replace meanwhile is never offered.
    if (std::string why = OthersThanRootCouldChange(executable); !why.empty()) {
        outcome.result = PrivilegedResult::kNotRootsCopy;
        outcome.output = why;
        return outcome;
    }
    std::vector<std::string> argv{"pkexec", executable.string(), kPrivilegedMode};
    argv.insert(argv.end(), args.begin(), args.end());
    CaptureOptions options;
    // The authentication dialog waits for the user.
    options.timeout = std::chrono::minutes(5);
    options.cancel = &privileged_stopped;
    const CaptureResult run = RunCaptured(argv, options);
    outcome.output = run.output;
    if (run.timed_out && privileged_stopped) {
        outcome.result = PrivilegedResult::kStopped;
    } else if (!run.started || run.timed_out) {
        outcome.result = PrivilegedResult::kFailed;
    } else if (run.exit_code == kPrivilegedDone) {
        outcome.result = PrivilegedResult::kDone;
    } else if (run.exit_code == kPrivilegedRefused) {
        outcome.result = PrivilegedResult::kRefused;
    } else if (run.exit_code == 126 || run.exit_code == 127) {
        // pkexec: dismissed, or not authorised.
        outcome.result = PrivilegedResult::kNotAuthorized;
    } else {
        outcome.result = PrivilegedResult::kFailed;
    }
    return outcome;
}

void StopPrivileged() { privileged_stopped = true; }

void ResumePrivileged() { privileged_stopped = false; }

const char* Describe(PrivilegedResult result) {
    switch (result) {
        case PrivilegedResult::kDone:
            return "done";
        case PrivilegedResult::kNotAuthorized:
            return "not authorised";
        case PrivilegedResult::kRefused:
            return "refused by the helper";
        case PrivilegedResult::kFailed:
            return "failed";
        case PrivilegedResult::kUnavailable:
            return "no helper";
        case PrivilegedResult::kNotRootsCopy:
            return "not asked, as someone other than root could change this copy";
        case PrivilegedResult::kStopped:
            return "stopped as the program ends";
    }
    return "failed";
}

}  // namespace platform
