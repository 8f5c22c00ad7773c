#pragma once
// A small sysfs tree of USB devices in a folder, as the kernel lays it out under
// bus/usb/devices: one folder per device ("1-4.2") and per interface ("1-4.2:1.0").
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
        const auto folder = Devices() / d.name;
        std::filesystem::create_directories(folder);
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
        const auto folder = Devices() / (i.device + ":1." + std::to_string(i.number));
        std::filesystem::create_directories(folder);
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
            if (name == device || name.rfind(device + ":", 0) == 0) std::filesystem::remove_all(entry.path());
        }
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

    std::string Authorized(const std::string& device) const { return ReadText(Devices() / device / "authorized"); }

private:
    static void LinkDriver(const std::filesystem::path& folder, const std::string& driver) {
        if (!driver.empty()) std::filesystem::create_symlink("../../../bus/usb/drivers/" + driver, folder / "driver");
    }

    TempDir dir_;
};

}  // namespace testsupport
