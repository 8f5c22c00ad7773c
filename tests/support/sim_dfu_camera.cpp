/*
 * Simulates a DFU camera behind the USB backend seam. Init hands out a Context whose device list
 * holds a hub and, while present, the camera; opening the camera yields a Handle whose control
 * transfers all go to Transfer, which runs the DFU state machine over an in-memory flash. One
 * mutex guards all state, so the test thread can inject faults and read snapshots while the job's
 * thread makes requests. Counters of open handles and live contexts rise on Open and Init and fall
 * in the Handle and Context destructors, and any request made without a claimed interface is
 * counted as a violation.
 */
#include "tests/support/sim_dfu_camera.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

namespace {

// DFU 1.1 states.
constexpr std::uint8_t kIdle = 2, kDnloadSync = 3, kDnBusy = 4, kDnloadIdle = 5, kManifestSync = 6,
                       kUploadIdle = 9, kError = 10;
// bStatus values from DFU 1.1: errTARGET, errADDRESS and errSTALLEDPKT.
constexpr std::uint8_t kStatusOk = 0, kErrTarget = 0x01, kErrAddress = 0x08, kErrStalledPkt = 0x0F;

}  // namespace

class SimDfuCamera::Handle final : public platform::UsbDeviceHandle {
  public:
    explicit Handle(SimDfuCamera& sim) : sim_(sim) {}
    // One claimed_ flag is shared by all handles, so closing any handle leaves later requests
    // counted as violations until some handle claims again.
    ~Handle() override {
        std::lock_guard lock(sim_.mutex_);
        --sim_.open_handles_;
        sim_.claimed_ = false;
    }
    int ControlTransfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::span<std::uint8_t> data, unsigned timeout_ms) override {
        return sim_.Transfer(request_type, request, value, index, data, timeout_ms);
    }
    // Index 1 gives the manufacturer, 2 the product name and 3 the serial; any other index fails
    // as a pipe error. The result is the text's length.
    int StringDescriptorAscii(std::uint8_t index, std::string& text) override {
        std::lock_guard lock(sim_.mutex_);
        if (!sim_.present_) return platform::kUsbErrorNoDevice;
        switch (index) {
            case 1: text = sim_.options_.manufacturer; break;
            case 2: text = sim_.options_.product_name; break;
            case 3: text = sim_.options_.serial; break;
            default: return platform::kUsbErrorPipe;
        }
        return static_cast<int>(text.size());
    }
    int ClaimInterface(int) override {
        std::lock_guard lock(sim_.mutex_);
        if (!sim_.present_) return platform::kUsbErrorNoDevice;
        sim_.claimed_ = true;
        return 0;
    }
    // The claim is dropped even when unplugged, though the call then reports no device.
    int ReleaseInterface(int) override {
        std::lock_guard lock(sim_.mutex_);
        sim_.claimed_ = false;
        return sim_.present_ ? 0 : platform::kUsbErrorNoDevice;
    }

  private:
    SimDfuCamera& sim_;
};

class SimDfuCamera::Device final : public platform::UsbDevice {
  public:
    explicit Device(SimDfuCamera& sim) : sim_(sim) {}
    // Reads only options_, which nothing changes after construction, so no lock is taken and it
    // still answers after an unplug.
    int GetDeviceDescriptor(platform::UsbDeviceDescriptor& d) override {
        d.vendor = sim_.options_.vendor;
        d.product = sim_.options_.product;
        d.num_configurations = 1;
        return 0;
    }
    int GetConfigDescriptor(std::uint8_t index, platform::UsbConfigDescriptor& config) override {
        if (index != 0) return platform::kUsbErrorNotFound;
        config = sim_.Config();
        return 0;
    }
    // Absence is checked before the injected open error, and only a successful open counts a
    // handle.
    int Open(std::unique_ptr<platform::UsbDeviceHandle>& handle) override {
        std::lock_guard lock(sim_.mutex_);
        if (!sim_.present_) return platform::kUsbErrorNoDevice;
        if (sim_.open_error_) return sim_.open_error_;
        ++sim_.open_handles_;
        handle = std::make_unique<Handle>(sim_);
        return 0;
    }

  private:
    SimDfuCamera& sim_;
};

// Another device on the bus (a hub): no DFU interface, descriptors that read.
class SimDfuCamera::OtherDevice final : public platform::UsbDevice {
  public:
    int GetDeviceDescriptor(platform::UsbDeviceDescriptor& d) override {
        d.vendor = 0x1d6b;
        d.product = 0x0002;
        d.num_configurations = 1;
        return 0;
    }
    // Class 0x09 and no DFU interface, so a scan has to pass over it; opening it is refused.
    int GetConfigDescriptor(std::uint8_t, platform::UsbConfigDescriptor& config) override {
        config = {};
        platform::UsbAltSetting hub;
        hub.interface_class = 0x09;
        config.interfaces.push_back({{hub}});
        return 0;
    }
    int Open(std::unique_ptr<platform::UsbDeviceHandle>&) override { return platform::kUsbErrorAccess; }
};

class SimDfuCamera::Context final : public platform::UsbContext {
  public:
    explicit Context(SimDfuCamera& sim) : sim_(sim) {}
    ~Context() override {
        std::lock_guard lock(sim_.mutex_);
        --sim_.live_contexts_;
    }
    // The hub always comes first and the camera second, only while present.
    int GetDeviceList(std::vector<std::shared_ptr<platform::UsbDevice>>& devices) override {
        devices = {std::make_shared<OtherDevice>()};
        if (sim_.Present()) devices.push_back(std::make_shared<Device>(sim_));
        return static_cast<int>(devices.size());
    }

  private:
    SimDfuCamera& sim_;
};

// options_ is declared before flash_, so the flash is sized from the moved-in options; it starts
// erased to 0xFF.
SimDfuCamera::SimDfuCamera(SimDfuOptions options) : options_(std::move(options)), flash_(options_.flash_size, 0xFF) {}
SimDfuCamera::~SimDfuCamera() = default;

int SimDfuCamera::Init(std::unique_ptr<platform::UsbContext>& context) {
    std::lock_guard lock(mutex_);
    // An injected error returns before any context is counted.
    if (init_error_) return init_error_;
    ++live_contexts_;
    context = std::make_unique<Context>(*this);
    return 0;
}

platform::UsbConfigDescriptor SimDfuCamera::Config() const {
    const std::uint16_t t = options_.transfer_size;
    // bLength, DFU FUNCTIONAL, bmAttributes (download, upload, manifestation tolerant),
    // wDetachTimeOut, wTransferSize, bcdDFUVersion 1.1.
    std::vector<std::uint8_t> functional{9, 0x21, 0x07, 0xFF, 0x00, static_cast<std::uint8_t>(t & 0xFF),
                                         static_cast<std::uint8_t>(t >> 8), 0x10, 0x01};
    // Truncates or pads with zeros, then byte 0 is set to the new length: with 6, the descriptor
    // keeps only the low byte of wTransferSize (0x00 for 2048) and claims 6 bytes; with 0 it is
    // empty.
    functional.resize(options_.functional_length);
    if (!functional.empty()) functional[0] = options_.functional_length;

    platform::UsbConfigDescriptor config;
    config.configuration_value = 1;
    // A vendor interface first (the camera's own), then the DFU ones.
    platform::UsbAltSetting vendor;
    vendor.interface_number = 0;
    vendor.interface_class = 0xFF;
    config.interfaces.push_back({{vendor}});
    // DFU interfaces are numbered 1..n after vendor interface 0, each with one alternate setting.
    for (int i = 0; i < options_.dfu_interfaces; ++i) {
        platform::UsbAltSetting dfu;
        dfu.interface_number = static_cast<std::uint8_t>(i + 1);
        dfu.interface_class = 0xFE;
        dfu.interface_subclass = 0x01;
        dfu.interface_protocol = 0x02;
        if (!options_.functional_in_config) dfu.extra = functional;
        config.interfaces.push_back({{dfu}});
    }
    if (options_.functional_in_config) config.extra = functional;
    return config;
}

std::int64_t SimDfuCamera::NowMs() const {
    // Virtual time moves only through Advance; the caller holds mutex_.
    if (!options_.real_time) return virtual_ms_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int SimDfuCamera::Transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::span<std::uint8_t> data, unsigned timeout_ms) {
    std::unique_lock lock(mutex_);
    // Every request is recorded before any check, including those made while unplugged.
    requests_.push_back({request_type, request, value, index, data.size()});
    if (!present_) return platform::kUsbErrorNoDevice;
    // A request without a claim is counted but still served.
    if (!claimed_) ++violations_;
    // Only UPLOAD times out. The waits release the mutex so the test thread can change the flags;
    // whichever way the wait ends, the request fails as a time-out, and uploads_waiting_ lets a
    // test see that the job is inside it.
    if (request == 2 && upload_timeouts_) {
        ++uploads_waiting_;
        if (hold_uploads_) {
            // Bounded, so that a job that never lets go cannot hang a test.
            released_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_uploads_; });
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            released_.wait_until(lock, until, [&] { return !upload_timeouts_; });
        }
        --uploads_waiting_;
        return platform::kUsbErrorTimeout;
    }
    // An injected stall uses one count; only a stalled DNLOAD enters dfuERROR, and unlike the
    // stall below it leaves the busy deadline alone.
    if (auto it = stalls_.find(request); it != stalls_.end() && it->second > 0) {
        --it->second;
        if (request == 1) {
            state_ = kError;
            status_ = kErrStalledPkt;
        }
        return platform::kUsbErrorPipe;
    }
    const std::size_t t = options_.transfer_size;
    // Clears the busy deadline so that the request after a stall is not refused for being early.
    auto stall = [&](std::uint8_t status) {
        state_ = kError;
        status_ = status;
        busy_until_ms_ = 0;
        return platform::kUsbErrorPipe;
    };
    // Applies to every request, GETSTATUS too: after a dfuDNBUSY with a 5 ms poll at time 0, any
    // request before time 5 stalls.
    if (NowMs() < busy_until_ms_) return stall(kErrStalledPkt);  // the host did not wait
    switch (request) {
        case 1: {  // DNLOAD
            if (request_type != 0x21) return stall(kErrStalledPkt);
            const bool may_download = state_ == kIdle || state_ == kDnloadIdle ||
                                      (!options_.strict && state_ == kUploadIdle);
            if (!may_download) return stall(kErrStalledPkt);
            // A zero-length DNLOAD ends the download only from dfuDNLOAD-IDLE; the next GETSTATUS
            // then finishes the manifestation.
            if (data.empty()) {
                if (state_ != kDnloadIdle) return stall(kErrStalledPkt);
                state_ = kManifestSync;
                manifest_pending_ = true;
                return 0;
            }
            if (data.size() > t) return stall(kErrStalledPkt);
            // The block number stands for an address and need not follow the previous one: block 3
            // with 2048-byte transfers writes at 6144.
            const std::size_t address = std::size_t{value} * t;
            if (address + data.size() > flash_.size()) return stall(kErrAddress);
            // A short download writes and returns one byte fewer (2047 of 2048), and the following
            // GETSTATUS reports short_state_ instead of running the busy polls.
            const std::size_t taken = short_left_ > 0 ? data.size() - 1 : data.size();
            short_pending_ = short_left_ > 0;
            if (short_left_ > 0) --short_left_;
            std::copy_n(data.begin(), taken, flash_.begin() + static_cast<std::ptrdiff_t>(address));
            download_blocks_.push_back(value);
            downloaded_ += taken;
            // The DNLOAD that reaches the limit still succeeds; every request after it fails with
            // no device.
            if (downloaded_ >= unplug_after_) present_ = false;
            state_ = kDnloadSync;
            busy_left_ = options_.busy_polls;
            return static_cast<int>(taken);
        }
        case 2: {  // UPLOAD
            if (request_type != 0xA1) return stall(kErrStalledPkt);
            if (state_ != kIdle && state_ != kUploadIdle) return stall(kErrStalledPkt);
            const std::size_t address = std::size_t{value} * t;
            // With 256 KiB and 2048-byte transfers, block 127 is the last one with data and block
            // 128 returns an empty frame.
            if (address >= flash_.size()) {
                state_ = kIdle;  // a short (empty) frame ends the upload
                return 0;
            }
            std::size_t n = std::min({data.size(), t, flash_.size() - address});
            std::copy_n(flash_.begin() + static_cast<std::ptrdiff_t>(address), n, data.begin());
            // Only the copy sent is changed, not flash_, so once the count runs out a re-read of
            // the block matches.
            if (auto it = corrupt_.find(value); it != corrupt_.end() && it->second > 0 && n > 0) {
                --it->second;
                data[0] ^= 0x5A;
            }
            // In strict mode any frame shorter than the transfer size ends the upload, including
            // one cut short by a smaller buffer.
            state_ = (options_.strict && n < t) ? kIdle : kUploadIdle;
            return static_cast<int>(n);
        }
        case 3: {  // GETSTATUS
            if (request_type != 0xA1 || data.size() < 6) return stall(kErrStalledPkt);
            std::uint32_t poll = 0;
            // Moves straight to dfuDNLOAD-IDLE with no poll time; busy_left_ stays as it is until
            // the next DNLOAD resets it.
            if (short_pending_) {
                short_pending_ = false;
                data[0] = status_;
                data[1] = data[2] = data[3] = data[5] = 0;
                data[4] = short_state_;
                state_ = kDnloadIdle;
                return 6;
            }
            // With busy_polls 1, the first poll reports dfuDNBUSY with a 5 ms poll time and the
            // next one, made after that time, reports dfuDNLOAD-IDLE; StayBusy keeps every poll
            // busy.
            if (state_ == kDnloadSync || state_ == kDnBusy) {
                if (stay_busy_ || busy_left_ > 0) {
                    if (busy_left_ > 0) --busy_left_;
                    state_ = kDnBusy;
                    poll = options_.poll_timeout_ms;
                    busy_until_ms_ = NowMs() + poll;
                } else {
                    state_ = kDnloadIdle;
                }
            }
            std::uint8_t reported = state_;
            if (state_ == kManifestSync && manifest_pending_) {
                // Manifestation-tolerant and done at once: the cameras report dfuIDLE right away.
                manifest_pending_ = false;
                state_ = reported = kIdle;
                // The camera is idle either way; only the reported state differs, once per
                // download end while the count lasts.
                if (end_state_times_ > 0) {
                    --end_state_times_;
                    reported = end_state_;  // as a slower camera would, before it settles
                }
            }
            data[0] = status_;
            // bwPollTimeout goes out as three little-endian bytes; iString is 0.
            data[1] = static_cast<std::uint8_t>(poll);
            data[2] = static_cast<std::uint8_t>(poll >> 8);
            data[3] = static_cast<std::uint8_t>(poll >> 16);
            data[4] = reported;
            data[5] = 0;
            // dfuDNBUSY seen by the host moves on to the sync state, as DFU 1.1 has it.
            if (state_ == kDnBusy) state_ = kDnloadSync;
            return 6;
        }
        case 4:  // CLRSTATUS
            if (request_type != 0x21) return stall(kErrStalledPkt);
            // CLRSTATUS outside dfuERROR stalls with errTARGET, which itself leaves the camera in
            // dfuERROR.
            if (state_ != kError) return stall(kErrTarget);
            state_ = kIdle;
            status_ = kStatusOk;
            return 0;
        default:
            // Any other bRequest, including DETACH, GETSTATE and ABORT, stalls.
            return stall(kErrStalledPkt);
    }
}

void SimDfuCamera::FailInit(int code) {
    std::lock_guard lock(mutex_);
    // A code of 0 means no failure, as Init and Open treat it.
    init_error_ = code;
}
void SimDfuCamera::FailOpen(int code) {
    std::lock_guard lock(mutex_);
    open_error_ = code;
}
void SimDfuCamera::StallRequest(std::uint8_t request, int times) {
    std::lock_guard lock(mutex_);
    // Counts add up over calls, as do those of CorruptUpload; ShortDownload and EndInState replace
    // theirs.
    stalls_[request] += times;
}
void SimDfuCamera::CorruptUpload(std::uint16_t block, int times) {
    std::lock_guard lock(mutex_);
    corrupt_[block] += times;
}
void SimDfuCamera::ShortDownload(int times, std::uint8_t state) {
    std::lock_guard lock(mutex_);
    short_left_ = times;
    short_state_ = state;
}

void SimDfuCamera::StayBusy(bool on) {
    std::lock_guard lock(mutex_);
    stay_busy_ = on;
}
void SimDfuCamera::EndInState(std::uint8_t state, int times) {
    std::lock_guard lock(mutex_);
    end_state_ = state;
    end_state_times_ = times;
}
void SimDfuCamera::UnplugAfter(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    unplug_after_ = bytes;
}
void SimDfuCamera::Unplug() {
    std::lock_guard lock(mutex_);
    present_ = false;
}
bool SimDfuCamera::Present() const {
    std::lock_guard lock(mutex_);
    return present_;
}
void SimDfuCamera::SetState(std::uint8_t state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    // Setting dfuERROR also sets a failing bStatus, so a GETSTATUS reports it; other states keep
    // the previous status.
    if (state == kError) status_ = kErrStalledPkt;
}
void SimDfuCamera::TimeOutUploads(bool on) {
    std::lock_guard lock(mutex_);
    upload_timeouts_ = on;
    // The notify wakes waiting uploads; turning time-outs off ends an unheld wait at once, still
    // as a time-out.
    released_.notify_all();
}
void SimDfuCamera::HoldUploads(bool on) {
    std::lock_guard lock(mutex_);
    hold_uploads_ = on;
    // Releasing the hold leaves time-outs on, so the held requests return a time-out and later
    // uploads keep timing out until TimeOutUploads(false).
    if (on) upload_timeouts_ = true;
    released_.notify_all();
}
int SimDfuCamera::UploadsWaiting() const {
    std::lock_guard lock(mutex_);
    return uploads_waiting_;
}
void SimDfuCamera::Advance(int ms) {
    std::lock_guard lock(mutex_);
    // Has no effect on busy deadlines when real_time is set.
    virtual_ms_ += ms;
}
// This and the accessors after it return copies taken under the lock, so a test reads a consistent
// snapshot while the job's thread runs.
std::vector<std::uint8_t> SimDfuCamera::Flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}
std::vector<SimDfuRequest> SimDfuCamera::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
std::vector<std::uint16_t> SimDfuCamera::DownloadBlocks() const {
    std::lock_guard lock(mutex_);
    return download_blocks_;
}
std::uint8_t SimDfuCamera::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}
int SimDfuCamera::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}
int SimDfuCamera::LiveContexts() const {
    std::lock_guard lock(mutex_);
    return live_contexts_;
}
int SimDfuCamera::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::vector<std::uint8_t> MakeDfuFile(const std::vector<std::uint8_t>& image, std::uint16_t bcd_device,
                                      std::uint16_t product, std::uint16_t vendor) {
    // The suffix adds 16 bytes: bcdDevice, idProduct, idVendor, bcdDFU 0x0110, the 'UFD' signature
    // and bLength, then a CRC over everything before it, stored little-endian; a 1000-byte image
    // gives a 1016-byte file.
    std::vector<std::uint8_t> file = image;
    const auto u16 = [&](std::uint16_t v) {
        file.push_back(static_cast<std::uint8_t>(v));
        file.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    u16(bcd_device);
    u16(product);
    u16(vendor);
    u16(0x0110);
    file.insert(file.end(), {'U', 'F', 'D', 16});
    // An independent view of DFU 1.1's CRC: zlib's, inverted back.
    const std::uint32_t crc =
        ~static_cast<std::uint32_t>(crc32(crc32(0, Z_NULL, 0), file.data(), static_cast<uInt>(file.size())));
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return file;
}

std::vector<std::uint8_t> PatternImage(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> image(n);
    // The seed is scrambled once, then each step of a linear congruential sequence gives one byte
    // from bits 16..23 of the state; the same seed always gives the same image.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

}  // namespace testsupport
