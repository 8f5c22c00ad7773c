/*
 * Puts libusb behind the backend's own USB interfaces. SystemUsbBackend hands out one backend
 * whose Init makes a context. The context lists devices; each device reads its descriptors and
 * opens a handle, and the handle does control transfers, string reads and interface claims. Each
 * wrapper owns one libusb object, releases it in its destructor and cannot be copied, so that
 * release happens once. Results are libusb's: zero or a count on success, or a negative libusb
 * error code that UsbErrorName turns into text.
 */
#include "platform/usb_backend.h"

#include <libusb.h>

#include <utility>

namespace platform {

std::string UsbErrorName(int code) { return libusb_error_name(code); }

namespace {

class LibusbHandle final : public UsbDeviceHandle {
  public:
    explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbHandle() override { libusb_close(handle_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    int ControlTransfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::span<std::uint8_t> data, unsigned timeout_ms) override {
        // The length field is 16 bits, so a buffer above 65535 bytes is refused rather than cut
        // short by the cast below.
        if (data.size() > 0xFFFF) return kUsbErrorInvalidParam;
        // Returns the bytes moved or a negative libusb error; the direction bit of request_type
        // decides whether data is read from or written to.
        return libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                       static_cast<std::uint16_t>(data.size()), timeout_ms);
    }

    int StringDescriptorAscii(std::uint8_t index, std::string& text) override {
        unsigned char buffer[256] = {};
        const int n = libusb_get_string_descriptor_ascii(handle_, index, buffer, sizeof buffer);
        // libusb returns how many characters it wrote, so text gets exactly those, without the
        // terminator.
        if (n < 0) return n;
        text.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        return n;
    }

    int ClaimInterface(int interface_number) override { return libusb_claim_interface(handle_, interface_number); }
    int ReleaseInterface(int interface_number) override {
        return libusb_release_interface(handle_, interface_number);
    }

  private:
    libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
  public:
    // Takes its own reference on the device, so the object stays valid after the list it came from
    // is freed.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
    ~LibusbDevice() override { libusb_unref_device(device_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    int GetDeviceDescriptor(UsbDeviceDescriptor& out) override {
        libusb_device_descriptor d{};
        const int rc = libusb_get_device_descriptor(device_, &d);
        if (rc < 0) return rc;
        out.vendor = d.idVendor;
        out.product = d.idProduct;
        out.num_configurations = d.bNumConfigurations;
        return 0;
    }

    int GetConfigDescriptor(std::uint8_t config_index, UsbConfigDescriptor& out) override {
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_config_descriptor(device_, config_index, &config);
        if (rc < 0) return rc;
        // Cleared first, so no interfaces or extra bytes from an earlier call remain in out.
        out = {};
        out.configuration_value = config->bConfigurationValue;
        // The raw bytes of descriptors that libusb did not parse are copied, since the libusb
        // descriptor is freed before return.
        if (config->extra_length > 0) out.extra.assign(config->extra, config->extra + config->extra_length);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& in = config->interface[i];
            UsbInterface interface;
            for (int a = 0; a < in.num_altsetting; ++a) {
                const libusb_interface_descriptor& s = in.altsetting[a];
                UsbAltSetting setting;
                setting.interface_number = s.bInterfaceNumber;
                setting.alternate_setting = s.bAlternateSetting;
                setting.interface_class = s.bInterfaceClass;
                setting.interface_subclass = s.bInterfaceSubClass;
                setting.interface_protocol = s.bInterfaceProtocol;
                if (s.extra_length > 0) setting.extra.assign(s.extra, s.extra + s.extra_length);
                interface.alt_settings.push_back(std::move(setting));
            }
            out.interfaces.push_back(std::move(interface));
        }
        libusb_free_config_descriptor(config);
        return 0;
    }

    int Open(std::unique_ptr<UsbDeviceHandle>& handle) override {
        libusb_device_handle* h = nullptr;
        const int rc = libusb_open(device_, &h);
        if (rc < 0) return rc;
        // The new LibusbHandle owns h and closes it when destroyed; on failure, handle is left as
        // it was.
        handle = std::make_unique<LibusbHandle>(h);
        return 0;
    }

  private:
    libusb_device* device_;
};

class LibusbContext final : public UsbContext {
  public:
    explicit LibusbContext(libusb_context* context) : context_(context) {}
    ~LibusbContext() override { libusb_exit(context_); }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    int GetDeviceList(std::vector<std::shared_ptr<UsbDevice>>& devices) override {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &list);
        if (count < 0) return static_cast<int>(count);
        // Cleared only once the list is obtained, so a failed call leaves the caller's earlier
        // list.
        devices.clear();
        for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_shared<LibusbDevice>(list[i]));
        // Each device holds its own reference now.
        libusb_free_device_list(list, 1);
        return static_cast<int>(count);
    }

  private:
    libusb_context* context_;
};

class LibusbBackend final : public UsbBackend {
  public:
    int Init(std::unique_ptr<UsbContext>& context) override {
        libusb_context* c = nullptr;
        const int rc = libusb_init(&c);
        if (rc < 0) return rc;
        context = std::make_unique<LibusbContext>(c);
        return 0;
    }
};

}  // namespace

UsbBackend& SystemUsbBackend() {
    // One backend for the process, made on first use; it holds no state, and each Init makes a
    // separate context.
    static LibusbBackend backend;
    return backend;
}

}  // namespace platform
