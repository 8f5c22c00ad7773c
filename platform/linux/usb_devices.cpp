/*
 * Lists USB devices and their interfaces from sysfs and describes each one with hardware ids,
 * instance ids, location paths and class GUIDs. ListUsbDevices reads the names under
 * bus/usb/devices, sorts them and passes each to Describe. Describe reads the attribute files of
 * each name; a name with a colon is an interface, whose vendor data comes from the device folder
 * named before the colon. RemoveUsbDevice writes 0 and then 1 to the device's authorized file.
 */
#include "platform/usb_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/files.h"
#include "platform/owned_fd.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsbClassGuid = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr const char* kCameraClassGuid = "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";
constexpr const char* kHidClassGuid = "{745a17a0-74d3-11d0-b6fe-00a0c91eac00}";
constexpr const char* kMediaClassGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
constexpr const char* kUsbDeviceClassGuid = "{88bae032-5a81-49f0-bc3d-a4ff138216d6}";

std::optional<std::string> Attribute(const fs::path& folder, const char* name) {
    auto text = ReadWholeFile(folder / name);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// "1-4.2" -> "USBROOT(1)#USB(4)#USB(2)"; "usb1" -> "USBROOT(1)".
std::optional<std::string> DeviceLocation(const std::string& device_name) {
    // Root hubs are named usbN. Other devices are named bus-port.port…: the bus number before the
    // dash, then one #USB(n) for each dot-separated port after it.
    if (device_name.rfind("usb", 0) == 0) return "USBROOT(" + device_name.substr(3) + ")";
    const auto dash = device_name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string path = "USBROOT(" + device_name.substr(0, dash) + ")";
    std::istringstream ports(device_name.substr(dash + 1));
    for (std::string port; std::getline(ports, port, '.');) path += "#USB(" + port + ")";
    return path;
}

// Takes the hex text of bInterfaceClass. Three codes pick their own GUIDs; any other code, or a
// missing file, gives the generic device GUID.
std::string InterfaceClassGuid(const std::optional<std::string>& interface_class) {
    if (interface_class == "0e") return kCameraClassGuid;
    if (interface_class == "03") return kHidClassGuid;
    if (interface_class == "01") return kMediaClassGuid;
    return kUsbDeviceClassGuid;
}

std::optional<std::string> VideoName(const fs::path& interface_folder) {
    std::error_code ec;
    // With ec given, a missing video4linux folder yields no entries instead of throwing, so the
    // result is empty.
    for (const auto& entry : fs::directory_iterator(interface_folder / "video4linux", ec)) {
        if (auto name = Attribute(entry.path(), "name")) return name;
    }
    return std::nullopt;
}

UsbDeviceNode Describe(const fs::path& devices, const std::string& name) {
    UsbDeviceNode node;
    node.name = name;
    const auto colon = name.find(':');
    const bool is_interface = colon != std::string::npos;
    const std::string device_name = is_interface ? name.substr(0, colon) : name;
    node.device_folder = devices / device_name;
    const fs::path folder = devices / name;

    const auto vendor = Attribute(node.device_folder, "idVendor");
    const auto product_id = Attribute(node.device_folder, "idProduct");
    const auto revision = Attribute(node.device_folder, "bcdDevice");
    const auto product = Attribute(node.device_folder, "product");
    const auto interface_number = is_interface ? Attribute(folder, "bInterfaceNumber") : std::nullopt;
    // Example for 1-4.2:1.0 with idVendor abcd, idProduct 1234 and no bcdDevice: hardware_id is
    // USB\VID_ABCD&PID_1234&MI_00 (bInterfaceNumber, or 00 when missing). location_path is
    // USBROOT(1)#USB(4)#USB(2)#USBMI(00). instance_id is USB\VID_ABCD&PID_1234&MI_00\1-4.2:1.0.
    std::string ids;
    if (vendor && product_id) {
        ids = "VID_" + Upper(*vendor) + "&PID_" + Upper(*product_id);
        std::string hardware = "USB\\" + ids;
        if (revision) hardware += "&REV_" + Upper(*revision);
        if (is_interface) hardware += "&MI_" + Upper(interface_number.value_or("00"));
        node.hardware_id = hardware;
    }

    node.location_path = DeviceLocation(device_name);
    if (is_interface && node.location_path) {
        node.location_path = *node.location_path + "#USBMI(" + interface_number.value_or("00") + ")";
    }

    std::error_code ec;
    const fs::path driver = fs::read_symlink(folder / "driver", ec);
    // The driver link names the bound driver; with no driver bound, read_symlink fails and driver
    // stays unset.
    if (!ec) node.driver = driver.filename().string();

    if (is_interface) {
        node.class_guid = InterfaceClassGuid(Attribute(folder, "bInterfaceClass"));
        const auto interface_text = Attribute(folder, "interface");
        node.description = interface_text ? interface_text : product;
        // A video interface is known by its video device's name, as camera lists show it.
        const auto video_name = VideoName(folder);
        node.friendly_name = video_name ? video_name : node.description;
        if (!ids.empty())
            node.instance_id = "USB\\" + ids + "&MI_" + Upper(interface_number.value_or("00")) + "\\" + name;
    } else {
        node.class_guid = kUsbClassGuid;
        node.friendly_name = product;
        node.description = product;
        if (!ids.empty())
            node.instance_id = "USB\\" + ids + "\\" + Attribute(folder, "serial").value_or(name);
    }
    return node;
}

bool WriteAttribute(const fs::path& file, const char* text) {
    OwnedFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) return false;
    const auto length = static_cast<ssize_t>(std::char_traits<char>::length(text));
    const bool ok = ::write(fd.get(), text, static_cast<size_t>(length)) == length;
    // True only when the whole text was written and close also succeeded.
    return fd.Close() == 0 && ok;
}

}  // namespace

std::optional<std::vector<UsbDeviceNode>> ListUsbDevices(const fs::path& sysfs_root) {
    const fs::path devices = sysfs_root / "bus" / "usb" / "devices";
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // An error partway through the walk drops the whole list rather than returning part of it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // Sorted so that the order is the same on every call; a device comes before its own
    // interfaces, because its name is their prefix.
    std::sort(names.begin(), names.end());
    std::vector<UsbDeviceNode> nodes;
    for (const auto& name : names) nodes.push_back(Describe(devices, name));
    return nodes;
}

bool RemoveUsbDevice(const UsbDeviceNode& node) {
    const fs::path file = node.device_folder / "authorized";
    // The 1 is written only after writing the 0 succeeded; true means both writes succeeded.
    return WriteAttribute(file, "0") && WriteAttribute(file, "1");
}

}  // namespace platform
