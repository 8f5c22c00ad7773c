#pragma once
// Video capture devices as the kernel lists them in sysfs.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct VideoDevice {
    int index = -1;    // N of /dev/videoN: the number the capture library opens
    std::string name;  // the driver's display name (for USB cameras the product); empty when unreadable
};

// The capture nodes under <sysfs_root>/class/video4linux, in ascending N. A camera's second
// node (its metadata stream, same name, sysfs "index" not 0) is left out.
std::vector<VideoDevice> ListVideoDevices(const std::filesystem::path& sysfs_root);

}  // namespace platform
