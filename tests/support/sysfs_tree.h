#pragma once
// A small sysfs tree of USB devices in a folder, laid out as the kernel does: the device
// folders under devices/, each interface's folder inside its device's, and one link per
// device and per interface in bus/usb/devices ("1-4.2", "1-4.2:1.0").
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class SysfsTree {
  public:
    SysfsTree() { std::filesystem::create_directories(Devices()); }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path Devices() const { return dir_.path() / "bus" / "usb" / "devices"; }

    struct Device {
        std::string name;  // "1-4.2"
        std::string vendor = "35bd";
        std::string product = "0101";
        std::string revision = "0100";
        std::string product_name{};  // the product string
        std::string serial{};
        std::string driver = "usb";
    };
    void Add(const Device& d) {
        const auto folder = dir_.path() / "devices" / "usb" / d.name;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directory_symlink("../../../devices/usb/" + d.name, Devices() / d.name);
        WriteText(folder / "idVendor", d.vendor + "\n");
        WriteText(folder / "idProduct", d.product + "\n");
        WriteText(folder / "bcdDevice", d.revision + "\n");
        if (!d.product_name.empty()) WriteText(folder / "product", d.product_name + "\n");
        if (!d.serial.empty()) WriteText(folder / "serial", d.serial + "\n");
        WriteText(folder / "authorized", "1\n");
        LinkDriver(folder, d.driver);
    }

    struct Interface {
        std::string device;  // "1-4.2"
        int number = 0;
        std::string interface_class = "0e";
        std::string interface_name{};  // the interface string, when it has one
        std::string video_name{};      // the name of its video device, when it has one
        std::string driver = "uvcvideo";
    };
    void Add(const Interface& i) {
        const std::string name = i.device + ":1." + std::to_string(i.number);
        const auto folder = dir_.path() / "devices" / "usb" / i.device / name;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directory_symlink("../../../devices/usb/" + i.device + "/" + name,
                                                  Devices() / name);
        char number[3];
        std::snprintf(number, sizeof number, "%02x", i.number);
        WriteText(folder / "bInterfaceNumber", std::string(number) + "\n");
        WriteText(folder / "bInterfaceClass", i.interface_class + "\n");
        if (!i.interface_name.empty()) WriteText(folder / "interface", i.interface_name + "\n");
        if (!i.video_name.empty()) WriteText(folder / "video4linux" / "video0" / "name", i.video_name + "\n");
        LinkDriver(folder, i.driver);
    }

    // The device and its interfaces leave the bus.
    void Remove(const std::string& device) {
        for (const auto& entry : std::filesystem::directory_iterator(Devices())) {
            const std::string name = entry.path().filename().string();
            if (name == device || name.rfind(device + ":", 0) == 0) std::filesystem::remove(entry.path());
        }
        std::filesystem::remove_all(dir_.path() / "devices" / "usb" / device);
    }

    // The device list cannot be read: a file stands where its folder should be.
    void BreakListing() {
        std::filesystem::rename(Devices(), dir_.path() / "devices.saved");
        WriteText(Devices(), "");
    }
    void RepairListing() {
        std::filesystem::remove(Devices());
        std::filesystem::rename(dir_.path() / "devices.saved", Devices());
    }

    std::string Authorized(const std::string& device) const {
        return ReadText(Devices() / device / "authorized");
    }

  private:
    void LinkDriver(const std::filesystem::path& folder, const std::string& driver) {
        if (driver.empty()) return;
        std::filesystem::create_directories(dir_.path() / "bus" / "usb" / "drivers" / driver);
        std::filesystem::create_directory_symlink(dir_.path() / "bus" / "usb" / "drivers" / driver,
                                                  folder / "driver");
    }

    TempDir dir_;
};

}  // namespace testsupport
