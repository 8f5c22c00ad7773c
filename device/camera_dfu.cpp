/*
 * Checks camera DFU files (the 16-byte suffix signature and the CRC-32), finds USB interfaces that
 * carry a DFU functional descriptor, and writes firmware to the eye camera in 32 KiB sections.
 * Each section is sent block by block with DFU_DNLOAD, the status is polled, and then the section
 * is read back with DFU_UPLOAD and compared. StartCameraDfuUpdate checks the file, takes a new job
 * number from state.dfu_job and starts a thread that first joins the previous update and then
 * calls RunJob. Start, stop and the job's progress and end words share job_mutex. Pause waits on
 * job_signal, so a new start or a stop cuts a running job's waits short. JobEnd releases and
 * closes the device on every return from RunJob.
 */
#include "device/camera_dfu.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <thread>

#include "core/log.h"
#include "core/ui_shared.h"
#include "device/headset_device.h"
#include "device/usb_queries.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kSuffixSize = 16;
// The smallest file DfuFileVersion gives a version for; ReadDfuFileVersion fails below it.
constexpr std::size_t kVersionFileMin = 18;
// No camera firmware comes near this; a wrong pick must not fill memory.
constexpr std::size_t kDfuFileMax = std::size_t{64} << 20;

constexpr std::uint8_t kRequestOut = 0x21;  // class, interface, host to device
constexpr std::uint8_t kRequestIn = 0xA1;   // class, interface, device to host
// Request codes of the DFU 1.1 class requests that the update sends.
constexpr std::uint8_t kDfuDnload = 1;
constexpr std::uint8_t kDfuUpload = 2;
constexpr std::uint8_t kDfuGetStatus = 3;
constexpr std::uint8_t kDfuClrStatus = 4;
// GetStatus sends at most this many requests per call.
constexpr int kStatusTries = 3;
// Used twice: as the tries per block in DfuUploadBlock, and as the consecutive failed blocks
// DfuUpload allows.
constexpr int kUploadTries = 10;

// Starts, stops and the jobs' words pass under this lock; a job's waits end on its signal.
std::mutex job_mutex;
// StartCameraDfuUpdate and StopCameraDfuUpdate notify it under job_mutex; Pause waits on it, so a
// waiting job rechecks Stopping at once.
std::condition_variable job_signal;

// Little-endian 16-bit read; the caller must make sure at + 1 is inside bytes. For example, {0x34,
// 0x12} gives 0x1234.
std::uint16_t U16Le(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Zero-padded to eight hex digits for the logs; for example, 32768 gives "00008000".
std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The job also stops when env.stopped reports true. RunJob sets env.stopped so that this happens
// once the job is no longer the state's current job.
bool Stopping(const DfuEnvironment& env) {
    const std::atomic<bool>& running = env.running ? *env.running : ui_shared.running;
    return !running || (env.stopped && env.stopped());
}

std::uint64_t Now(const DfuEnvironment& env) { return env.now_seconds ? env.now_seconds() : NowSeconds(); }

// A supplied sleep_ms replaces the wait completely, so no stop can end it. The default wait
// returns early when a notify finds Stopping true.
void Pause(const DfuEnvironment& env, int ms) {
    if (ms <= 0) return;
    if (env.sleep_ms) return env.sleep_ms(ms);
    std::unique_lock lock(job_mutex);
    job_signal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Stopping(env); });
}

// The parsed DFU_GETSTATUS reply: bStatus, the 24-bit bwPollTimeout and bState.
struct DfuStatus {
    std::uint8_t status = 0;
    std::uint32_t poll_timeout_ms = 0;
    std::uint8_t state = 0;
};

// DFU_GETSTATUS, up to three requests until one brings its six bytes; 0 or the USB error.
int GetStatus(DfuDevice& device, DfuStatus& status, int& requests) {
    int rc = platform::kUsbErrorIo;
    for (requests = 1; requests <= kStatusTries; ++requests) {
        std::array<std::uint8_t, 6> reply{};
        rc = device.handle->ControlTransfer(kRequestIn, kDfuGetStatus, 0, device.interface, reply,
                                            kDfuRequestTimeoutMs);
        if (rc == 6) {
            status.status = reply[0];
            // bwPollTimeout is three little-endian bytes; for example, 0x10, 0x27, 0x00 gives
            // 10000 ms.
            status.poll_timeout_ms = static_cast<std::uint32_t>(reply[1] | (reply[2] << 8) | (reply[3] << 16));
            status.state = reply[4];
            return 0;
        }
        // A negative rc is kept as it is, so the last try's USB error is the one returned.
        if (rc >= 0) rc = platform::kUsbErrorIo;  // a short status is no status
    }
    // After three failed tries the caller sees requests = 3. DfuDownload reuses this count as the
    // number of tries for its zero-length DNLOAD.
    requests = kStatusTries;
    return rc;
}

void ClearStatus(DfuDevice& device) {
    // Leaves dfuERROR. The result is not checked, because every caller returns -1 right after.
    device.handle->ControlTransfer(kRequestOut, kDfuClrStatus, 0, device.interface, {}, kDfuRequestTimeoutMs);
}

// Closes the device (releasing its interface) and logs the end, on every way out of the job.
struct JobEnd {
    DfuDevice* device = nullptr;
    bool context = false;
    // RunJob makes two of these: one with only context set, which just logs, and one that owns the
    // opened device.
    ~JobEnd() {
        if (device && device->handle) {
            device->handle->ReleaseInterface(device->interface);
            device->handle.reset();
            // Resetting opened makes DfuDownload and DfuUpload refuse this device after the job
            // ends.
            device->opened = 0;
        }
        if (context) Log() << "closed libusb" << std::endl;
    }
};

}  // namespace

// ---- The DFU file ----

std::optional<std::string> DfuFileVersion(std::span<const std::uint8_t> file) {
    if (file.size() < kVersionFileMin) return std::nullopt;
    char text[8];
    // bcdDevice is the suffix's first field. For example, bytes 0x05, 0x01 give 0x0105, printed as
    // "105".
    std::snprintf(text, sizeof text, "%x", U16Le(file, file.size() - kSuffixSize));
    return std::string(text);
}

std::uint32_t DfuCrc(std::span<const std::uint8_t> bytes) {
    // Starts from zlib's initial value of 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: feed it in pieces.
    for (std::size_t at = 0; at < bytes.size();) {
        // Pieces of at most 1 GiB fit in uInt on every platform zlib supports.
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
        at += n;
    }
    // For empty input crc stays 0, so the result is 0xFFFFFFFF.
    return ~static_cast<std::uint32_t>(crc);
}

DfuFileCheck CheckDfuFile(std::span<const std::uint8_t> file) {
    if (file.size() < kSuffixSize) return DfuFileCheck::BadSuffix;
    const auto suffix = file.subspan(file.size() - kSuffixSize);
    // Bytes 8 to 10 of the suffix hold the "UFD" signature and byte 11 holds bLength, which must
    // be 16.
    if (suffix[8] != 'U' || suffix[9] != 'F' || suffix[10] != 'D' || suffix[11] != kSuffixSize)
        return DfuFileCheck::BadSuffix;
    // dwCRC is little-endian in the suffix's last four bytes. The top byte is widened first so
    // that the shift by 24 cannot reach the sign bit of an int.
    const std::uint32_t stored = static_cast<std::uint32_t>(suffix[12] | (suffix[13] << 8) | (suffix[14] << 16)) |
                                 (static_cast<std::uint32_t>(suffix[15]) << 24);
    // The CRC covers everything before dwCRC: the firmware and the first 12 suffix bytes.
    if (DfuCrc(file.first(file.size() - 4)) != stored) return DfuFileCheck::BadCrc;
    // The CRC is checked first, so a 16-byte file with a wrong CRC is BadCrc and not NoFirmware.
    return file.size() == kSuffixSize ? DfuFileCheck::NoFirmware : DfuFileCheck::Valid;
}

bool ReadDfuFileVersion(const std::filesystem::path& path, std::string& version) {
    std::vector<std::uint8_t> file;
    // Fails for a missing or unreadable file, and for one larger than kDfuFileMax.
    if (platform::ReadWholeFile(path, file, kDfuFileMax) != platform::ReadFileResult::kOk) return false;
    const auto text = DfuFileVersion(file);
    if (!text) return false;
    version = *text;
    return true;
}

namespace {
std::int64_t DecimalOrZero(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leading digits count ("12abc" is 12), as the usual string-to-number reading does.
    return ec == std::errc() && end != text.data() ? value : 0;
}
}  // namespace

bool IsCameraFirmwareNewer(const std::string& file_version, const std::string& camera_revision) {
    // For example, "105" against "104" compares 105 with 104 and gives true.
    if (file_version.empty() || camera_revision.empty()) return false;
    return DecimalOrZero(file_version) > DecimalOrZero(camera_revision);
}

bool VerifyDfuFile(const std::filesystem::path& path) {
    Log() << "Running integrity check on the firmware file" << std::endl;
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; it counts as a missing file.
    if (!std::filesystem::exists(path, ec)) {
        Log() << "Unable to find DFU file" << std::endl;
        return false;
    }
    Log() << "Checking crc on file" << std::endl;
    std::vector<std::uint8_t> file;
    if (platform::ReadWholeFile(path, file, kDfuFileMax) != platform::ReadFileResult::kOk) {
        Log() << "Unable to verify DFU file" << std::endl;
        return false;
    }
    const DfuFileCheck check = CheckDfuFile(file);
    if (check == DfuFileCheck::BadSuffix) Log() << "Unable to verify DFU file" << std::endl;
    if (check == DfuFileCheck::NoFirmware) Log() << "DFU file holds no firmware" << std::endl;
    // BadCrc has no message of its own here and just gives false.
    return check == DfuFileCheck::Valid;
}

// ---- Descriptors ----

std::uint16_t DfuFunctionalDescriptor::TransferSize() const {
    // wTransferSize sits at bytes 5 and 6 of the functional descriptor. For example, 0x00, 0x04
    // gives 1024. A descriptor cut below 7 bytes gives 0.
    return length >= 7 ? static_cast<std::uint16_t>(bytes[5] | (bytes[6] << 8)) : 0;
}

bool DfuFunctionalDescriptor::Usable() const { return TransferSize() != 0; }

bool FindDfuFunctionalDescriptor(std::span<const std::uint8_t> list, DfuFunctionalDescriptor& found) {
    // at + 1 < size keeps the type byte readable. A length that runs past the end moves at beyond
    // the list, and the walk ends with false.
    for (std::size_t at = 0; at + 1 < list.size();) {
        const std::uint8_t length = list[at];
        if (length == 0) {
            std::cerr << "Invalid descriptor list" << std::endl;
            return false;
        }
        if (list[at + 1] == kDfuFunctionalDescriptorType) {
            // A descriptor cut short by the end of the list keeps what is there.
            const std::size_t n = std::min<std::size_t>({length, found.bytes.size(), list.size() - at});
            // Clearing first stops bytes copied in from a config-level descriptor from surviving a
            // shorter descriptor found in an alternate setting.
            found = {};
            std::copy_n(list.begin() + static_cast<std::ptrdiff_t>(at), n, found.bytes.begin());
            found.length = static_cast<std::uint8_t>(n);
            return true;
        }
        at += length;
    }
    return false;
}

std::vector<DfuDevice> ListDfuDevices(platform::UsbContext& context) {
    std::vector<DfuDevice> found;
    Log() << "DFU: Getting device list" << std::endl;
    std::vector<std::shared_ptr<platform::UsbDevice>> devices;
    // A failed enumeration gives an empty list.
    if (context.GetDeviceList(devices) < 0) return found;
    for (const auto& usb : devices) {
        platform::UsbDeviceDescriptor descriptor;
        if (const int rc = usb->GetDeviceDescriptor(descriptor); rc < 0) {
            Log() << "DFU: Could not retrieve device descriptor " << platform::UsbErrorName(rc) << std::endl;
            continue;
        }
        for (std::uint8_t c = 0; c < descriptor.num_configurations; ++c) {
            platform::UsbConfigDescriptor config;
            if (usb->GetConfigDescriptor(c, config) < 0) {
                Log() << "DFU: Invalid config descriptor, skipping cleanup" << std::endl;
                continue;
            }
            DfuFunctionalDescriptor in_config;
            const bool config_has = FindDfuFunctionalDescriptor(config.extra, in_config);
            if (config_has) Log() << "DFU: This config may have a DFU functional descriptor" << std::endl;
            for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
                const auto& settings = config.interfaces[i].alt_settings;
                for (std::size_t a = 0; a < settings.size(); ++a) {
                    const platform::UsbAltSetting& setting = settings[a];
                    // Starts from the config's descriptor, so an alternate setting without one of
                    // its own inherits it; one of its own replaces it.
                    DfuFunctionalDescriptor functional = in_config;
                    const bool setting_has = FindDfuFunctionalDescriptor(setting.extra, functional);
                    // Interface class 0xFE with subclass 0x01 is the DFU class. A functional
                    // descriptor without that class is skipped.
                    if (!(config_has || setting_has) || setting.interface_class != 0xFE ||
                        setting.interface_subclass != 0x01)
                        continue;
                    Log() << "DFU: Found interface with a DFU functional descriptor" << std::endl;
                    DfuDevice dfu;
                    dfu.device = usb;
                    dfu.functional = functional;
                    dfu.vendor = descriptor.vendor;
                    dfu.product = descriptor.product;
                    dfu.configuration = c;
                    dfu.interface = static_cast<std::uint8_t>(i);
                    dfu.altsetting = static_cast<std::uint8_t>(a);
                    found.push_back(std::move(dfu));
                }
            }
            // Only a log line: the config descriptor is a value that goes out of scope here.
            Log() << "DFU: Freeing valid config descriptor" << std::endl;
        }
    }
    // A second pass reads string indexes 1, 2 and 3 through a handle local to each iteration. The
    // handle closes at the end of the iteration, so every returned DfuDevice has no handle;
    // failures are only logged.
    for (DfuDevice& dfu : found) {
        char ids[64];
        std::snprintf(ids, sizeof ids, "Vendor ID: %04x, Product ID: %04x", dfu.vendor, dfu.product);
        Log() << ids << std::endl;
        std::unique_ptr<platform::UsbDeviceHandle> handle;
        if (dfu.device->Open(handle) < 0) {
            std::cerr << "could not open device" << std::endl;
            continue;
        }
        if (handle->StringDescriptorAscii(1, dfu.manufacturer) < 0)
            std::cerr << "could not retrieve mfgr string descriptor" << std::endl;
        if (handle->StringDescriptorAscii(2, dfu.product_name) < 0)
            std::cerr << "could not retrieve product string descriptor" << std::endl;
        if (handle->StringDescriptorAscii(3, dfu.serial) < 0)
            std::cerr << "could not retrieve serial string descriptor" << std::endl;
    }
    return found;
}

// ---- Transfers ----

int DfuDownload(DfuDevice& device, std::span<const std::uint8_t> section, std::uint32_t start,
                const DfuEnvironment& env) {
    // The device must have been opened by the caller, as RunJob does.
    if (!device.opened || !device.handle) return platform::kUsbErrorAccess;
    const std::uint32_t size = device.functional.TransferSize();
    // A transfer size of zero would divide by zero in the block numbers below.
    if (size == 0) return -1;
    DfuStatus status;
    int requests = 1;
    int resends = 0;
    std::size_t sent = 0;
    while (sent < section.size()) {
        if (Stopping(env)) return -1;
        // Block numbers continue from start. For example, start 32768 with size 1024 makes the
        // first block 32.
        const std::uint32_t block = (start + static_cast<std::uint32_t>(sent)) / size;
        // The last piece can be shorter; for example, a 1000-byte section with size 1024 sends one
        // 1000-byte block.
        const std::size_t n = std::min<std::size_t>(size, section.size() - sent);
        std::vector<std::uint8_t> piece(section.begin() + static_cast<std::ptrdiff_t>(sent),
                                        section.begin() + static_cast<std::ptrdiff_t>(sent + n));
        const int rc = device.handle->ControlTransfer(kRequestOut, kDfuDnload, static_cast<std::uint16_t>(block),
                                                      device.interface, piece, kDfuRequestTimeoutMs);
        // A partial or failed transfer leaves sent unchanged, so the same block is sent again.
        const bool whole = rc == static_cast<int>(n);
        if (whole) sent += n;

        // The status is polled after every DNLOAD, whole or not. A USB error here ends the
        // download.
        if (const int err = GetStatus(device, status, requests); err < 0) return err;
        std::uint32_t waited = 0;
        // The camera's wait in full: asked earlier it would stall. False when that wait would
        // take the block past its budget.
        auto wait = [&] {
            if (status.state != DfuStateDnBusy || status.poll_timeout_ms == 0) return true;
            const auto budget = static_cast<std::uint32_t>(std::max(env.poll_wait_budget_ms, 0));
            // waited counts per block. For example, with a budget of 10000, 9000 already waited
            // and a 2000 ms request, 2000 is more than 1000, so the block is given up.
            if (status.poll_timeout_ms > budget - std::min(waited, budget)) return false;
            Pause(env, static_cast<int>(status.poll_timeout_ms));
            waited += status.poll_timeout_ms;
            return true;
        };
        const auto stayed_busy = [&] {
            Log() << "DFU: the camera stayed busy at block " << block << std::endl;
            return -1;
        };
        if (!wait()) return stayed_busy();

        if (whole) {
            // A camera that never leaves its busy states is given up, not waited for.
            int polls = 1;
            // The first GETSTATUS counts as poll 1; with the default limit of 100, at most 99 more
            // follow.
            while (status.state != DfuStateDnloadIdle && status.state != DfuStateError) {
                if (polls >= env.status_poll_limit || Stopping(env)) return stayed_busy();
                if (const int err = GetStatus(device, status, requests); err < 0) return err;
                ++polls;
                if (!wait()) return stayed_busy();
            }
            if (status.state == DfuStateError || status.status != 0) {
                ClearStatus(device);
                return -1;
            }
            // Resets the count after each block that went out, so resend_limit counts consecutive
            // failures of one block.
            resends = 0;
            continue;
        }
        // The camera did not take the block but is still syncing or busy with it: this is given up
        // and not resent.
        if (status.state == DfuStateDnloadSync || status.state == DfuStateDnBusy) return -1;
        if (status.state == DfuStateError || status.status != 0) {
            ClearStatus(device);
            return -1;
        }
        // The same block again, but not for ever.
        if (++resends > env.resend_limit) {
            Log() << "DFU: block " << block << " did not go out" << std::endl;
            return -1;
        }
    }

    // For example, start 0, size 1024 and a 32768-byte section give last block 31 and end block
    // 32.
    const std::uint32_t last = section.empty() ? start / size : (start + static_cast<std::uint32_t>(section.size()) - 1) / size;
    const auto end_block = static_cast<std::uint16_t>(section.empty() ? last : last + 1);
    int rc = 0;
    // Tries as many times as the last GetStatus needed requests, and at least once.
    for (int attempt = 1;; ++attempt) {
        rc = device.handle->ControlTransfer(kRequestOut, kDfuDnload, end_block, device.interface, {},
                                            kDfuRequestTimeoutMs);
        if (rc >= 0 || attempt >= requests) break;
    }
    if (rc < 0) return rc;
    if (const int err = GetStatus(device, status, requests); err < 0) return err;
    // The camera is expected to be back in dfuIDLE at once after the zero-length DNLOAD.
    return status.state == DfuStateIdle ? 0 : -99;
}

std::vector<std::uint8_t> DfuUploadBlock(DfuDevice& device, std::uint16_t block, const DfuEnvironment& env) {
    const std::uint16_t size = device.functional.TransferSize();
    // Checks the handle but not opened; DfuUpload makes that check for its callers.
    if (!device.handle || size == 0) return {};
    std::vector<std::uint8_t> bytes(size);
    // Each try can take the whole time-out: a stop is looked at before every one.
    for (int attempt = 0; attempt < kUploadTries && !Stopping(env); ++attempt) {
        const int rc = device.handle->ControlTransfer(kRequestIn, kDfuUpload, block, device.interface, bytes,
                                                      kDfuRequestTimeoutMs);
        if (rc > 0) {
            bytes.resize(static_cast<std::size_t>(rc));
            return bytes;
        }
        // A zero-length reply ends the tries at once; a negative rc is tried again.
        if (rc == 0) break;
    }
    return {};
}

std::vector<std::uint8_t> DfuUpload(DfuDevice& device, std::uint32_t start, const DfuEnvironment& env) {
    std::vector<std::uint8_t> collected;
    const std::uint32_t size = device.functional.TransferSize();
    if (!device.opened || !device.handle || size == 0) return collected;
    int failures = 0;
    // Stops at 32768 bytes, after ten consecutive failed blocks, or on a stop. A short block
    // counts as a failure and is asked for again, so it is not added.
    while (collected.size() < kDfuSectionSize && failures < kUploadTries && !Stopping(env)) {
        // Uses the same numbering as DfuDownload, so the read-back asks for the block numbers that
        // were written.
        const std::uint32_t block = (start + static_cast<std::uint32_t>(collected.size())) / size;
        const auto bytes = DfuUploadBlock(device, static_cast<std::uint16_t>(block), env);
        if (bytes.size() == size) {
            collected.insert(collected.end(), bytes.begin(), bytes.end());
            failures = 0;
        } else {
            std::cerr << "Transaction failure at block number " << block << std::endl;
            ++failures;
        }
    }
    return collected;
}

// ---- The job ----

void StartCameraFirmwareUpdate(UI_Run_State& state, HeadsetDevice& device, const DfuEnvironment& environment) {
    const bool present = FindUsbDevice("VID_35BD", "PID_0282", "", device.Config().sysfs_root).found;
    // The mode is set in both branches, before the start or the switch request.
    device.SetMode(DeviceMode::CameraDfu);
    if (present) return StartCameraDfuUpdate(state, state.camera_firmware_file, environment);
    // The cameras are not in DFU mode yet: the state is left idle and marked pending with a time
    // stamp, and the headset is asked to switch them.
    state.dfu_state = DfuIdle;
    state.camera_update_pending = true;
    state.camera_dfu_wait_start = Now(environment);
    device.waitingForCameraDfu = 1;
    device.EnterCameraDfu();
}

namespace {

// A job's words land only while it is the state's current job and the state still says it
// runs: after a restart, the page's give-up or the exit, theirs is the last word.
class JobWords {
  public:
    JobWords(UI_Run_State& state, std::uint64_t job) : state_(state), job_(job) {}
    // Read without the lock here; Progress and End call it under job_mutex, so a start or stop
    // cannot land between the check and the write.
    bool Current() const { return state_.dfu_job == job_ && state_.dfu_state == DfuRunning; }
    void Progress(float progress) {
        std::lock_guard lock(job_mutex);
        if (Current()) state_.dfu_progress = progress;
    }
    void End(DfuJobState end) {
        std::lock_guard lock(job_mutex);
        if (Current()) state_.dfu_state = end;
    }

  private:
    UI_Run_State& state_;
    std::uint64_t job_;
};

// RunJob is declared here so the functions above can use it; it is defined at the end of the file.
void RunJob(UI_Run_State& state, const std::string& path, DfuEnvironment env, std::uint64_t job);

}  // namespace

void StartCameraDfuUpdate(UI_Run_State& state, const std::string& path, const DfuEnvironment& environment) {
    // The update before this one is told to stop, and its last word is dropped. Its end is
    // waited for by the new job's thread (or a thread of its own), never by this one: a camera
    // request can take a whole USB time-out.
    std::thread previous = std::move(state.dfu_thread);
    std::uint64_t job = 0;
    {
        std::lock_guard lock(job_mutex);
        // The new number makes the old job's Current false; the notify wakes it if it is in Pause.
        job = ++state.dfu_job;
        job_signal.notify_all();
    }
    auto refuse = [&](DfuJobState why) {
        state.dfu_state = why;
        // A joinable std::thread destroyed here would call std::terminate. The old thread is given
        // to a joiner thread kept in state.dfu_thread, so it can still be joined later.
        if (previous.joinable()) state.dfu_thread = std::thread([old = std::move(previous)]() mutable { old.join(); });
    };
    Log() << "Loading DFU firmware" << std::endl;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return refuse(DfuFileMissing);
    if (!VerifyDfuFile(path)) return refuse(DfuFileInvalid);
    Log() << "DFU file is valid. Continuing with update" << std::endl;
    state.dfu_progress_time = Now(environment);
    state.dfu_last_progress = 0;
    state.dfu_progress = 0;
    // Must be set before the thread starts: Current needs DfuRunning, or the new job would find
    // itself stopped at its first check.
    state.dfu_state = DfuRunning;
    // state is captured by reference and must outlive the thread; path and environment are copied.
    state.dfu_thread = std::thread([&state, path, environment, job, old = std::move(previous)]() mutable {
        // Two jobs never talk to the cameras at once.
        if (old.joinable()) old.join();
        RunJob(state, path, std::move(environment), job);
    });
}

void StopCameraDfuUpdate(UI_Run_State& state) {
    std::lock_guard lock(job_mutex);
    std::uint32_t running = DfuRunning;
    // Only DfuRunning becomes DfuFailed; a finished or refused state is kept.
    state.dfu_state.compare_exchange_strong(running, DfuFailed);
    job_signal.notify_all();
}

void RunCameraDfuUpdate(UI_Run_State& state, std::string path, DfuEnvironment env) {
    std::uint64_t job = 0;
    {
        std::lock_guard lock(job_mutex);
        // Takes the current number without incrementing it, so an update started by
        // StartCameraDfuUpdate still owns the state.
        job = state.dfu_job;
        state.dfu_state = DfuRunning;
    }
    RunJob(state, path, std::move(env), job);
}

namespace {

void RunJob(UI_Run_State& state, const std::string& path, DfuEnvironment env, std::uint64_t job) {
    JobWords words(state, job);
    // The lambda refers to words in this frame, which outlives every use of env below.
    env.stopped = [&words] { return !words.Current(); };
    // A job already replaced before its thread ran returns without writing any state.
    if (Stopping(env)) return;
    Log() << "Reading DFU file" << std::endl;
    std::vector<std::uint8_t> file;
    if (platform::ReadWholeFile(path, file, kDfuFileMax) != platform::ReadFileResult::kOk) {
        Log() << "Unable to read DFU file" << std::endl;
        return words.End(DfuFailed);
    }
    if (file.size() < kSuffixSize) {
        Log() << "DFU file is shorter than its suffix" << std::endl;
        return words.End(DfuFailed);
    }
    // Nothing to write is no update: the camera is not asked anything.
    if (file.size() == kSuffixSize) {
        Log() << "DFU file holds no firmware" << std::endl;
        return words.End(DfuFileInvalid);
    }
    // The firmware is everything before the suffix.
    const std::uint32_t length = static_cast<std::uint32_t>(file.size() - kSuffixSize);

    platform::UsbBackend& usb = env.usb ? *env.usb : platform::SystemUsbBackend();
    std::unique_ptr<platform::UsbContext> context;
    if (const int rc = usb.Init(context); rc < 0 || !context) {
        // Nothing below works without a context.
        Log() << "Failed to init libusb " << platform::UsbErrorName(rc) << std::endl;
        return words.End(DfuFailed);
    }
    std::vector<DfuDevice> devices;
    DfuDevice* target = nullptr;
    // Destroyed in reverse order: the device closes, then the list goes, then the context.
    JobEnd end{nullptr, true};

    Log() << "Getting DFU device" << std::endl;
    devices = ListDfuDevices(*context);
    for (DfuDevice& d : devices) {
        // If several devices match, the last one found is used.
        if (d.vendor == kHeadsetVendorId && d.product == kEyeCameraDfuProductId) {
            Log() << "Got device" << std::endl;
            target = &d;
        }
    }
    if (!target) {
        Log() << "No eyetracking dfu device detected" << std::endl;
        return words.End(DfuFailed);
    }
    Log() << "Opening dfu device" << std::endl;
    if (target->device->Open(target->handle) < 0) {
        Log() << "Could not open eyetracking DFU" << std::endl;
        return words.End(DfuFailed);
    }
    target->opened = 1;
    // Declared after devices, so the device closes before the list and the context go.
    JobEnd close{target, false};
    // A failed claim is only logged, and the transfers are still tried.
    if (const int rc = target->handle->ClaimInterface(target->interface); rc < 0)
        Log() << "DFU: could not claim the interface: " << platform::UsbErrorName(rc) << std::endl;

    const std::uint32_t size = target->functional.TransferSize();
    if (!target->functional.Usable()) {
        Log() << "DFU: the camera's functional descriptor gives no transfer size" << std::endl;
        return words.End(DfuFailed);
    }
    // Block numbers are 16 bits: a larger image cannot be addressed.
    if (length > std::uint64_t{65536} * size) {
        Log() << "DFU: the firmware is too large for the camera's transfer size" << std::endl;
        return words.End(DfuFailed);
    }

    const std::span<const std::uint8_t> firmware(file.data(), length);
    for (std::uint32_t offset = 0; offset < length;) {
        // For example, length 70000 gives sections of 32768, 32768 and 4464 bytes.
        const std::uint32_t n = std::min(length - offset, kDfuSectionSize);
        const auto section = firmware.subspan(offset, n);
        bool written = false;
        for (int attempt = 1; attempt <= kDfuSectionAttempts && !written; ++attempt) {
            if (Stopping(env)) {
                Log() << "DFU: update stopped at " << Hex8(offset) << std::endl;
                return words.End(DfuFailed);
            }
            Log() << "Attempting to write sector data" << std::endl;
            if (DfuDownload(*target, section, offset, env) != 0) {
                Log() << "Failed to download sector at " << Hex8(offset) << " of " << Hex8(length) << std::endl;
                Log() << "Attempt " << attempt << std::endl;
                continue;
            }
            const auto back = DfuUpload(*target, offset, env);
            // The read-back must be a full 32768 bytes even for a shorter last section; only the
            // section's n bytes are compared. A short read-back retries without a log line.
            if (back.size() != kDfuSectionSize) continue;
            if (!std::equal(section.begin(), section.end(), back.begin())) {
                Log() << "Failed to validate sector at " << Hex8(offset) << " of " << Hex8(length) << std::endl;
                Log() << "Attempt " << attempt << std::endl;
                continue;
            }
            written = true;
        }
        if (!written) {
            Log() << "Failed to write starting at address 0x" << Hex8(offset) << std::endl;
            return words.End(DfuFailed);
        }
        offset += n;
        // For example, after the first of two 32768-byte sections the progress is 0.5.
        words.Progress(static_cast<float>(offset) / static_cast<float>(length));
        Log() << "Successfully wrote " << offset << " bytes." << std::endl;
    }
    words.Progress(1.0f);
    // Both words are dropped if the job was replaced or stopped in the meantime.
    words.End(DfuDone);
}

}  // namespace
