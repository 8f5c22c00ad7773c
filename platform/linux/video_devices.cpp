#include "platform/video_devices.h"

#include <algorithm>
#include <cstdlib>

#include "platform/files.h"

namespace platform {
namespace {

std::string FirstLine(const std::filesystem::path& path, bool* ok) {
    std::string text;
    *ok = ReadWholeFile(path, text) == ReadStatus::Ok;
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

}  // namespace

std::vector<VideoDevice> ListVideoDevices(const std::filesystem::path& sysfs_root) {
    std::vector<VideoDevice> devices;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_root / "class" / "video4linux", ec)) {
        const std::string node = entry.path().filename().string();
        if (node.rfind("video", 0) != 0 || node.size() == 5 ||
            !std::all_of(node.begin() + 5, node.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        bool has_index = false;
        const std::string stream_index = FirstLine(entry.path() / "index", &has_index);
        if (has_index && std::atoi(stream_index.c_str()) != 0) continue;
        bool has_name = false;
        VideoDevice device;
        device.index = std::atoi(node.c_str() + 5);
        device.name = FirstLine(entry.path() / "name", &has_name);
        devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](const VideoDevice& a, const VideoDevice& b) { return a.index < b.index; });
    return devices;
}

}  // namespace platform
