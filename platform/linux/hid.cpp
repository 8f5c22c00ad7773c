/*
 * Works out how long a HID device's output and feature reports are from its report descriptor,
 * then opens devices through hidapi and pads each report written to those lengths. SystemHidPort
 * hands out one process-wide HidapiPort, whose Open picks an interface, opens its path and reads
 * that node's descriptor from sysfs. Each HidapiHandle owns its hid_device and closes it when
 * destroyed.
 */
#include "platform/hid.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "platform/files.h"

namespace platform {

// Walks the descriptor item by item, tracking Report Size, Report ID and Report Count along with
// Push and Pop, and adds size times count bits to the current report ID for each Output or Feature
// item. A truncated item ends the walk with whatever was summed so far.
HidReportLengths ParseHidReportLengths(std::span<const std::uint8_t> d) {
    struct Globals {
        std::uint32_t report_size = 0, report_count = 0, report_id = 0;
    };
    Globals globals;
    std::vector<Globals> stack;
    std::map<std::uint32_t, std::size_t> output_bits, feature_bits;
    std::size_t i = 0;
    while (i < d.size()) {
        const std::uint8_t prefix = d[i];
        // Skipped by its data-size byte plus the prefix, size and tag bytes; a long item that runs
        // past the end makes i exceed the size and ends the loop.
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 1 >= d.size()) break;
            i += 3 + d[i + 1];
            continue;
        }
        // A size code of 3 means four data bytes, so prefix 0x95 (type 1, tag 9, code 1) is Report
        // Count with one byte of data.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) break;
        std::uint32_t value = 0;
        // Data bytes are little-endian: 0x00 0x01 gives 256.
        for (std::size_t b = 0; b < size; ++b) value |= static_cast<std::uint32_t>(d[i + 1 + b]) << (8 * b);
        const int type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 1) {  // global
            if (tag == 7) globals.report_size = value;
            if (tag == 8) globals.report_id = value;
            if (tag == 9) globals.report_count = value;
            if (tag == 10) stack.push_back(globals);
            if (tag == 11 && !stack.empty()) globals = stack.back(), stack.pop_back();
        } else if (type == 0 && (tag == 9 || tag == 11)) {  // Output, Feature
            auto& bits = tag == 9 ? output_bits : feature_bits;
            // For example, Report Size 8 with Report Count 63 under ID 0 adds 504 bits to ID 0.
            bits[globals.report_id] += static_cast<std::size_t>(globals.report_size) * globals.report_count;
        }
        i += 1 + size;
    }
    // Windows pads every report of a device to its longest one, plus the report number byte.
    auto longest = [](const std::map<std::uint32_t, std::size_t>& bits) {
        std::size_t bytes = 0;
        for (const auto& [id, count] : bits) bytes = std::max(bytes, (count + 7) / 8);
        // 504 bits gives 63 bytes, plus the report number byte, so 64; a map with no reports gives
        // 0, which the caller replaces with the fallback.
        return bytes == 0 ? 0 : bytes + 1;
    };
    return {longest(output_bits), longest(feature_bits)};
}

std::vector<std::uint8_t> PadHidReport(std::span<const std::uint8_t> report, std::size_t length) {
    std::vector<std::uint8_t> padded(report.begin(), report.end());
    // Reports already at or above the length are sent unchanged; only shorter ones get trailing
    // zeros.
    if (padded.size() < length) padded.resize(length, 0);
    return padded;
}

namespace {

// A device whose descriptor cannot be read is taken to have 64-byte reports.
constexpr std::size_t kFallbackReportLength = 65;

HidReportLengths ReportLengthsOf(const std::string& hidraw_path) {
    const std::string node = std::filesystem::path(hidraw_path).filename().string();
    // A missing file yields empty text, hence lengths of 0 and the 65-byte fallback for both.
    const std::string text =
        ReadWholeFile("/sys/class/hidraw/" + node + "/device/report_descriptor").value_or(std::string());
    const std::vector<std::uint8_t> descriptor(text.begin(), text.end());
    HidReportLengths lengths = ParseHidReportLengths(descriptor);
    if (lengths.output == 0) lengths.output = kFallbackReportLength;
    if (lengths.feature == 0) lengths.feature = kFallbackReportLength;
    return lengths;
}

class HidapiHandle final : public HidHandle {
  public:
    HidapiHandle(hid_device* device, HidReportLengths lengths) : device_(device), lengths_(lengths) {}
    ~HidapiHandle() override { hid_close(device_); }
    HidapiHandle(const HidapiHandle&) = delete;
    HidapiHandle& operator=(const HidapiHandle&) = delete;

    bool SetNonBlocking() override { return hid_set_nonblocking(device_, 1) == 0; }

    int WriteOutputReport(std::span<const std::uint8_t> report) override {
        const auto padded = PadHidReport(report, lengths_.output);
        return hid_write(device_, padded.data(), padded.size());
    }

    int SendFeatureReport(std::span<const std::uint8_t> report) override {
        const auto padded = PadHidReport(report, lengths_.feature);
        return hid_send_feature_report(device_, padded.data(), padded.size());
    }

    int Read(std::span<std::uint8_t> buffer) override {
        return hid_read(device_, buffer.data(), buffer.size());
    }

  private:
    hid_device* device_;
    HidReportLengths lengths_;
};

class HidapiPort final : public HidPort {
  public:
    bool Init() override { return hid_init() == 0; }

    std::shared_ptr<HidHandle> Open(std::uint16_t vendor, std::uint16_t product) override {
        // A device with several HID interfaces: the vendor-defined one carries the protocol.
        std::string path;
        hid_device_info* list = hid_enumerate(vendor, product);
        for (hid_device_info* info = list; info; info = info->next) {
            // The first entry is kept unless a vendor-defined one (usage page 0xFF00 or above)
            // appears, which replaces it and ends the search.
            if (path.empty() || info->usage_page >= 0xFF00) path = info->path;
            if (info->usage_page >= 0xFF00) break;
        }
        // The path was copied into a string first, since info->path belongs to the list freed
        // here.
        hid_free_enumeration(list);
        if (path.empty()) return nullptr;
        hid_device* device = hid_open_path(path.c_str());
        if (!device) return nullptr;
        return std::make_shared<HidapiHandle>(device, ReportLengthsOf(path));
    }
};

}  // namespace

HidPort& SystemHidPort() {
    static HidapiPort port;
    return port;
}

}  // namespace platform
