/*
 * Lists video4linux nodes from sysfs. Only entries named video followed by digits count, and only
 * those whose index file reads 0 or cannot be read are kept. The result is sorted by the number in
 * the name.
 */
#include "platform/video_devices.h"

#include <algorithm>
#include <cstdlib>

#include "platform/files.h"

namespace platform {
namespace {

std::string FirstLine(const std::filesystem::path& path, bool* ok = nullptr) {
    std::string text;
    const bool read = ReadWholeFile(path, text) == ReadFileResult::kOk;
    if (ok) *ok = read;
    // Only the first line is kept; when ok is null, a failed read looks the same as an empty file.
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

}  // namespace

std::vector<VideoDevice> ListVideoDevices(const std::filesystem::path& sysfs_root) {
    std::vector<VideoDevice> devices;
    std::error_code ec;
    std::filesystem::directory_iterator it(sysfs_root / "class" / "video4linux", ec), end;
    // A device that goes away while it is listed ends the walk, not the caller.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const std::string node = entry.path().filename().string();
        if (node.rfind("video", 0) != 0 || node.size() == 5 ||
            !std::all_of(node.begin() + 5, node.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        bool has_index = false;
        const std::string stream_index = FirstLine(entry.path() / "index", &has_index);
        // A node whose index reads nonzero is skipped: video0 with index 0 stays, and video1 with
        // index 1 is dropped.
        if (has_index && std::atoi(stream_index.c_str()) != 0) continue;
        VideoDevice device;
        // atoi reads past the five-letter prefix, so video12 gives 12.
        device.index = std::atoi(node.c_str() + 5);
        device.name = FirstLine(entry.path() / "name");
        devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](const VideoDevice& a, const VideoDevice& b) { return a.index < b.index; });
    return devices;
}

}  // namespace platform
