/*
 * Finds USB devices in the platform's node list under a sysfs root and reads their properties.
 * Matching is by substring of the hardware-id text, and each search takes the first node in the
 * list that fits. GetDeviceRegistryProperty logs a missing property and returns it as empty text,
 * which callers compare like any other value. The lighthouse serial is found by tying a second
 * device to the headset through a shared location-path prefix. Camera removal goes straight to the
 * platform when the process is elevated; otherwise it runs through the privileged helper and shows
 * a message on failure.
 */
#include "device/usb_queries.h"

#include <algorithm>
#include <cerrno>
#include <regex>

#include "core/log.h"
#include "core/texts.h"
#include "platform/desktop.h"
#include "platform/privileged.h"
#include "platform/session.h"

namespace {

constexpr const char* kUsbClassId = "36fc9e60-c465-11cf-8056-444553540000";
constexpr const char* kCameraClassId = "ca3e7ab9-b4c3-4ae6-8251-579ef933890f";
constexpr const char* kHeadsetIds = "VID_35BD&PID_0101";
constexpr const char* kTundraIds = "VID_28DE&PID_2300";

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns a reference into node, so the result lives only as long as the node.
const std::optional<std::string>& Field(const platform::UsbDeviceNode& node, UsbProperty property) {
    switch (property) {
        case UsbProperty::DeviceDescription:
            return node.description;
        case UsbProperty::HardwareId:
            return node.hardware_id;
        case UsbProperty::ClassGuid:
            return node.class_guid;
        case UsbProperty::Driver:
            return node.driver;
        case UsbProperty::FriendlyName:
            return node.friendly_name;
        case UsbProperty::LocationPaths:
            return node.location_path;
    }
    return node.hardware_id;
}

std::optional<std::vector<platform::UsbDeviceNode>> ListOrLog(const std::filesystem::path& root,
                                                              const char* code) {
    auto nodes = platform::ListUsbDevices(root);
    // The code in parentheses tells the callers apart in the log; the empty result is still
    // returned for them to check.
    if (!nodes) Log() << "Failed to get device info list. (" << code << ")" << std::endl;
    return nodes;
}

bool HoldsIds(const platform::UsbDeviceNode& node, const std::string& vendor, const std::string& product) {
    const std::string hardware_id = GetDeviceRegistryProperty(node, UsbProperty::HardwareId);
    return !hardware_id.empty() && Holds(hardware_id, vendor) && Holds(hardware_id, product);
}

}  // namespace

std::string GetDeviceRegistryProperty(const platform::UsbDeviceNode& node, UsbProperty property) {
    const auto& value = Field(node, property);
    // A missing property is logged with the ENOENT number and read as empty text, so callers
    // cannot tell missing from empty.
    if (!value) {
        Log() << "Failed to get device property: " << static_cast<int>(property) << " Error: " << ENOENT
              << std::endl;
        return {};
    }
    return *value;
}

std::string CutLocationPath(const std::string& path, int levels) {
    if (path.empty()) return {};
    // Zero or fewer levels keeps the whole path, and so does a path without '#'.
    if (levels < 1) return path;
    std::size_t end = path.size();
    // Each step drops the last '#'-separated segment: "A#B#C#D" with 2 levels gives "A#B". When
    // the '#' run out, it falls back to cutting only the last segment: "A#B#C" with 3 levels gives
    // "A#B".
    for (int i = 0; i < levels; ++i) {
        // end == 0 means a '#' sat at position 0; end - 1 would wrap to npos and search the whole
        // path again.
        const std::size_t hit = end == 0 ? std::string::npos : path.rfind('#', end - 1);
        if (hit == std::string::npos) {
            const std::size_t last = path.rfind('#');
            return last == std::string::npos ? path : path.substr(0, last);
        }
        end = hit;
    }
    return path.substr(0, end);
}

UsbDeviceMatch FindUsbDevice(const std::string& vendor, const std::string& product,
                             const std::string& friendly_name, const std::filesystem::path& sysfs_root) {
    const auto nodes = ListOrLog(sysfs_root, "0x3");
    // A listing failure is told apart from a plain miss by "err" in place of the driver name.
    if (!nodes) return {false, "err"};
    for (const auto& node : *nodes) {
        if (!HoldsIds(node, vendor, product)) continue;
        if (!friendly_name.empty() &&
            GetDeviceRegistryProperty(node, UsbProperty::FriendlyName) != friendly_name) {
            continue;
        }
        return {true, node.driver.value_or("")};
    }
    return {false, ""};
}

UsbDeviceMatch FindDfuCameras(const std::filesystem::path& sysfs_root) {
    return FindUsbDevice("VID_35BD", "PID_0282", "", sysfs_root);
}

std::string GetUsbDeviceRevision(const std::string& vendor, const std::string& product,
                                 const std::filesystem::path& sysfs_root) {
    Log() << "Fetching device version: " << vendor << " " << product << std::endl;
    const auto nodes = ListOrLog(sysfs_root, "0x2");
    if (!nodes) return {};
    for (const auto& node : *nodes) {
        const std::string hardware_id = node.hardware_id.value_or("");
        // Only the first node with vendor, product and "REV_" is examined; if its digits do not
        // match, the search ends empty.
        if (!Holds(hardware_id, vendor) || !Holds(hardware_id, product) || !Holds(hardware_id, "REV_"))
            continue;
        Log() << "Got device id: " << hardware_id << std::endl;
        std::smatch match;
        static const std::regex kRevision("REV_([0-9A-Fa-f]+)");
        if (!std::regex_search(hardware_id, match, kRevision)) return {};
        std::string digits = match[1].str();
        // Leading zeros are stripped, so "REV_0102" gives "102"; all zeros give empty text,
        // because npos is clamped to the size and everything is erased.
        digits.erase(0, std::min(digits.size(), digits.find_first_not_of('0')));
        Log() << "Found device version: " << digits << std::endl;
        return digits;
    }
    Log() << "Device not found" << std::endl;
    return {};
}

std::string FetchLighthouseSerial(const std::string& model_code, const std::filesystem::path& sysfs_root) {
    Log() << "Fetching lighthouse serial." << std::endl;
    const auto nodes = ListOrLog(sysfs_root, "0x1");
    if (!nodes || model_code.empty()) return {};
    // Model "VO1" finds its hub one level above the headset's location path, and every other model
    // two levels above.
    const int levels = model_code == "VO1" ? 1 : 2;

    auto usb_class_with = [](const platform::UsbDeviceNode& node, const char* ids) {
        return Holds(node.hardware_id.value_or(""), ids) &&
               Holds(GetDeviceRegistryProperty(node, UsbProperty::ClassGuid), kUsbClassId);
    };

    std::string root_hub;
    for (const auto& node : *nodes) {
        if (!usb_class_with(node, kHeadsetIds)) continue;
        // Nodes whose cut path is empty are logged and passed over; the first non-empty one
        // becomes the hub.
        root_hub = CutLocationPath(GetDeviceRegistryProperty(node, UsbProperty::LocationPaths), levels);
        Log() << "Using device's root hub: " << root_hub << " from " << levels << " level(s)." << std::endl;
        if (!root_hub.empty()) break;
    }
    if (root_hub.empty()) {
        Log() << "Target device " << kHeadsetIds << " parent was not found." << std::endl;
        return {};
    }

    static const std::regex kSerial("LHR-[A-Za-z0-9]+");
    for (const auto& node : *nodes) {
        if (!usb_class_with(node, kTundraIds)) continue;
        const std::string location = GetDeviceRegistryProperty(node, UsbProperty::LocationPaths);
        // The second device may sit one to three levels below the hub; the first level that lands
        // on the hub decides that node.
        for (int k = 1; k <= 3; ++k) {
            if (CutLocationPath(location, k) != root_hub) continue;
            Log() << "Found matching tundra device with root hub: " << root_hub << std::endl;
            std::smatch match;
            const std::string instance_id = node.instance_id.value_or("");
            // The serial comes from the instance id; a matching node without one is dropped, and
            // the search goes on with the next node.
            if (std::regex_search(instance_id, match, kSerial)) {
                Log() << "Found lighthouse serial: " << match[0].str() << std::endl;
                return match[0].str();
            }
            break;
        }
    }
    Log() << "Device not found" << std::endl;
    return {};
}

std::optional<platform::UsbDeviceNode> FindCameraNode(const std::string& vendor, const std::string& product,
                                                      const std::filesystem::path& sysfs_root) {
    Log() << "Attempting to uninstall the camera device" << std::endl;
    const auto nodes = ListOrLog(sysfs_root, "0x3");
    if (!nodes) return std::nullopt;
    for (const auto& node : *nodes) {
        if (!HoldsIds(node, vendor, product)) continue;
        if (!Holds(GetDeviceRegistryProperty(node, UsbProperty::ClassGuid), kCameraClassId)) continue;
        const std::string name = GetDeviceRegistryProperty(node, UsbProperty::FriendlyName);
        const std::string description = GetDeviceRegistryProperty(node, UsbProperty::DeviceDescription);
        // When both properties are missing, both read as empty and count as equal.
        if (name != description) {
            Log() << "Device description and name don't match: " << name << " > " << description << std::endl;
            continue;
        }
        Log() << "Got camera device. Uninstalling" << std::endl;
        return node;
    }
    return std::nullopt;
}

platform::PrivilegedResult ReenumerateCameraThroughHelper(const platform::UsbDeviceNode& node,
                                                          const std::filesystem::path& sysfs_root) {
    // The helper gets the camera action, the sysfs root as text and only the name of the node's
    // device folder.
    const platform::PrivilegedOutcome outcome = platform::RunPrivileged(
        {platform::kPrivilegedCamera, sysfs_root.string(), node.device_folder.filename().string()});
    if (outcome.result != platform::PrivilegedResult::kDone)
        Log() << "Camera reinitialisation " << platform::Describe(outcome.result) << ": " << LogExcerpt(outcome.output);
    return outcome.result;
}

void TellCameraNeedsRights(platform::PrivilegedResult result) {
    // kNotRootsCopy gets its own phrase and every other failure gets text 7, each with text 87 as
    // the second argument.
    if (result == platform::PrivilegedResult::kDone || result == platform::PrivilegedResult::kStopped) return;
    if (result == platform::PrivilegedResult::kNotRootsCopy) {
        platform::ShowMessageBox(GetPhrase(Phrase::CamerasNeedInstalledPackage), GetText(87));
        return;
    }
    platform::ShowMessageBox(GetText(7), GetText(87));
}

bool UninstallCameraDevice(const std::string& vendor, const std::string& product,
                           const std::filesystem::path& sysfs_root) {
    const auto node = FindCameraNode(vendor, product, sysfs_root);
    if (!node) return false;
    // An elevated process removes the node itself; otherwise the helper handles it, and only kDone
    // counts as success, so kStopped returns false without a message.
    if (platform::IsProcessElevated()) return platform::RemoveUsbDevice(*node);
    const platform::PrivilegedResult result = ReenumerateCameraThroughHelper(*node, sysfs_root);
    TellCameraNeedsRights(result);
    return result == platform::PrivilegedResult::kDone;
}
