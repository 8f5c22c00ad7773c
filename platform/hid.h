#pragma once
// HID devices opened by vendor and product id. The real port is hidapi's hidraw back end;
// tests put a simulated headset behind the same interface.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {

// One open HID device. Closed when the last owner lets go, so a handle dropped by one thread
// stays valid for another that still holds it.
class HidHandle {
  public:
    virtual ~HidHandle() = default;
    virtual bool SetNonBlocking() = 0;
    // report[0] is the report number. Both return the bytes sent or -1.
    virtual int WriteOutputReport(std::span<const std::uint8_t> report) = 0;
    virtual int SendFeatureReport(std::span<const std::uint8_t> report) = 0;
    // One input report without its report number: the byte count, 0 when none is waiting
    // (non-blocking), -1 when the device is gone or failed.
    virtual int Read(std::span<std::uint8_t> buffer) = 0;
};

class HidPort {
  public:
    virtual ~HidPort() = default;
    virtual bool Init() = 0;
    // The device with this vendor and product id (any serial), or null when none opens.
    virtual std::shared_ptr<HidHandle> Open(std::uint16_t vendor, std::uint16_t product) = 0;
};

// The system's HID devices (hidraw).
HidPort& SystemHidPort();

// Report lengths, report number byte included, as the device's report descriptor declares
// them for report number 0; 0 when it declares none of that kind.
struct HidReportLengths {
    std::size_t output = 0;
    std::size_t feature = 0;
};
HidReportLengths ParseHidReportLengths(std::span<const std::uint8_t> descriptor);

// A short report padded with zeros to the declared length, as the Windows HID stack pads it;
// a report that is already long enough is left as it is.
std::vector<std::uint8_t> PadHidReport(std::span<const std::uint8_t> report, std::size_t length);

}  // namespace platform
