#pragma once
// The present USB devices and interfaces, each described by the properties the device
// queries search: hardware id, setup class, location path, names, driver, instance id.
// Read from sysfs under a root folder (the system's is "/sys"; tests build their own).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline const std::filesystem::path kDefaultSysfsRoot = "/sys";

// Property numbers as the device queries log them.
enum class UsbProperty : int {
    DeviceDescription = 0,
    HardwareId = 1,
    ClassGuid = 8,
    Driver = 9,
    FriendlyName = 12,
    LocationPaths = 35,
};

struct UsbDeviceNode {
    std::string name;  // the sysfs node, e.g. "1-4.2" or "1-4.2:1.0"
    // "USB\VID_35BD&PID_0202&REV_0105", interfaces with "&MI_00" after it.
    std::optional<std::string> hardware_id;
    // "{36fc9e60-c465-11cf-8056-444553540000}" for devices, by interface class otherwise.
    std::optional<std::string> class_guid;
    // "USBROOT(1)#USB(4)#USB(2)": the bus, then one element per hub port (and "USBMI(n)").
    std::optional<std::string> location_path;
    std::optional<std::string> friendly_name;
    std::optional<std::string> description;
    std::optional<std::string> driver;
    // "USB\VID_28DE&PID_2300\<serial or node>".
    std::optional<std::string> instance_id;
    std::filesystem::path device_folder;  // the USB device of the node (an interface's parent)
};

// Every present device and interface, in name order; nullopt when the list cannot be read.
std::optional<std::vector<UsbDeviceNode>> ListUsbDevices(const std::filesystem::path& sysfs_root);

// Disconnects the node's USB device and lets the system enumerate it again, through its
// "authorized" file. False when either write fails.
bool RemoveUsbDevice(const UsbDeviceNode& node);

}  // namespace platform
