#pragma once
// USB devices below the HID layer: device lists, descriptors, control transfers. What the
// camera firmware update needs and nothing more. The system's backend is libusb; tests put a
// simulated device behind the same interface.
//
// Error codes are libusb's (negative), so log lines name them as libusb does.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum UsbError : int {
    kUsbSuccess = 0,
    kUsbErrorIo = -1,
    kUsbErrorInvalidParam = -2,
    kUsbErrorAccess = -3,
    kUsbErrorNoDevice = -4,
    kUsbErrorNotFound = -5,
    kUsbErrorBusy = -6,
    kUsbErrorTimeout = -7,
    kUsbErrorOverflow = -8,
    kUsbErrorPipe = -9,  // the device stalled the request
    kUsbErrorInterrupted = -10,
    kUsbErrorNoMem = -11,
    kUsbErrorNotSupported = -12,
    kUsbErrorOther = -99,
};

// libusb's name of an error code ("LIBUSB_ERROR_PIPE").
std::string UsbErrorName(int code);

struct UsbDeviceDescriptor {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t num_configurations = 0;
};

struct UsbAltSetting {
    std::uint8_t interface_number = 0;
    std::uint8_t alternate_setting = 0;
    std::uint8_t interface_class = 0;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::vector<std::uint8_t> extra;  // class descriptors that follow the interface descriptor
};

struct UsbInterface {
    std::vector<UsbAltSetting> alt_settings;
};

struct UsbConfigDescriptor {
    std::uint8_t configuration_value = 0;
    std::vector<std::uint8_t> extra;  // descriptors after the configuration descriptor itself
    std::vector<UsbInterface> interfaces;
};

// An open device. Closed when destroyed.
class UsbDeviceHandle {
  public:
    virtual ~UsbDeviceHandle() = default;
    // A control transfer; the number of bytes moved or a negative error code. IN transfers
    // (request_type bit 7) fill data, OUT transfers send it.
    virtual int ControlTransfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
    // String descriptor `index` in the first language, as ASCII; its length or an error code.
    virtual int StringDescriptorAscii(std::uint8_t index, std::string& text) = 0;
    virtual int ClaimInterface(int interface_number) = 0;
    virtual int ReleaseInterface(int interface_number) = 0;
};

// One device of a list; it stays valid while referenced, even after the list is gone.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    virtual int GetDeviceDescriptor(UsbDeviceDescriptor& descriptor) = 0;
    virtual int GetConfigDescriptor(std::uint8_t config_index, UsbConfigDescriptor& config) = 0;
    virtual int Open(std::unique_ptr<UsbDeviceHandle>& handle) = 0;
};

// One library context: it ends (libusb_exit) when destroyed, after the devices and handles
// taken from it.
class UsbContext {
  public:
    virtual ~UsbContext() = default;
    // The devices present now; the count or an error code.
    virtual int GetDeviceList(std::vector<std::shared_ptr<UsbDevice>>& devices) = 0;
};

class UsbBackend {
  public:
    virtual ~UsbBackend() = default;
    // A new context, or an error code.
    virtual int Init(std::unique_ptr<UsbContext>& context) = 0;
};

// libusb on usbfs.
UsbBackend& SystemUsbBackend();

}  // namespace platform
