#pragma once
// Facts about the headset that its HID link does not give, read from the system's list of
// present USB devices: camera presence, camera revision, the lighthouse serial, and the
// removal of the camera's node. Stateless; each call lists the devices again and logs.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/privileged.h"
#include "platform/usb_devices.h"

struct UsbDeviceMatch {
    bool found = false;
    std::string driver;  // "err" (with found false): the device list could not be read
};

using platform::kDefaultSysfsRoot;
using platform::UsbProperty;

// The property's text; empty (and logged) when the node does not have it.
std::string GetDeviceRegistryProperty(const platform::UsbDeviceNode& node, UsbProperty property);

// The location path without its last `levels` elements (see the tests for the edge rules).
std::string CutLocationPath(const std::string& path, int levels);

// The first present device whose hardware id holds both texts and, when friendly_name is
// not empty, whose friendly name is exactly it.
UsbDeviceMatch FindUsbDevice(const std::string& vendor, const std::string& product,
                             const std::string& friendly_name,
                             const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

UsbDeviceMatch FindDfuCameras(const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

// The revision digits of the first matching device, without leading zeros; empty when none.
std::string GetUsbDeviceRevision(const std::string& vendor, const std::string& product,
                                 const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

// The serial ("LHR-...") of the lighthouse tracking device that sits beside the headset.
std::string FetchLighthouseSerial(const std::string& model_code,
                                  const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

// The camera node that a re-initialisation removes: the first with the ids, the camera class
// and a friendly name equal to its description. Nothing (logged) when none qualifies.
std::optional<platform::UsbDeviceNode> FindCameraNode(const std::string& vendor, const std::string& product,
                                                      const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

// As a user: asks the privileged helper (pkexec asks the user for the rights) to re-enumerate
// the node, and waits until it answers or the program stops. What did not work is logged.
platform::PrivilegedResult ReenumerateCameraThroughHelper(const platform::UsbDeviceNode& node,
                                                          const std::filesystem::path& sysfs_root);
// The box for a re-initialisation that lacked the rights (text 7), or that pkexec was not asked
// for, since others than root could change this copy (it needs the installed package); a stop
// needs no box.
void TellCameraNeedsRights(platform::PrivilegedResult result);

// Removes the camera node: at once with root, else through the helper (blocking: see above).
bool UninstallCameraDevice(const std::string& vendor, const std::string& product,
                           const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);
