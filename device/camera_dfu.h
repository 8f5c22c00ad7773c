#pragma once
// The eye cameras' firmware update over USB DFU 1.1, while they enumerate as 35BD:0282.
// The file is checked (suffix and CRC-32), then written on a thread of its own in 32 KiB
// sections, each read back and compared, with up to ten attempts per section. Progress and
// the final state go to UI_Run_State (dfu_progress, dfu_state) for the DFU page.
//
// The cameras depart from DFU 1.1 in ways the update relies on: block numbers are the byte
// offset divided by the transfer size, continued across sections; every section is its own
// download ended by a zero-length DNLOAD after which the camera reports dfuIDLE at once;
// read-backs are full frames up to the 32 KiB boundary; nothing selects an alternate setting.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "platform/usb_backend.h"

class HeadsetDevice;

inline constexpr std::uint32_t kDfuSectionSize = 32768;
inline constexpr int kDfuSectionAttempts = 10;
inline constexpr unsigned kDfuRequestTimeoutMs = 1000;
// The most a block may be waited for at the camera's asking (bwPollTimeout can say hours).
// Erasing a flash sector takes a camera seconds; the page gives up on an update that shows no
// progress for 10 s, so a longer wait could never end in a written section.
inline constexpr int kDfuPollWaitLimitMs = 10000;

// dfu_state values.
enum DfuJobState : std::uint32_t {
    DfuIdle = 0,
    DfuRunning = 1,
    DfuDone = 2,
    DfuFailed = 3,
    DfuFileInvalid = 5,
    DfuFileMissing = 6,
    DfuVerifying = 7,  // set by the DFU page
};

// DFU 1.1 device states the update looks at.
enum DfuDeviceState : std::uint8_t {
    DfuStateIdle = 2,
    DfuStateDnloadSync = 3,
    DfuStateDnBusy = 4,
    DfuStateDnloadIdle = 5,
    DfuStateError = 10,
};

// ---- The DFU file ----

// The version text of a DFU file's bytes: bcdDevice in lower-case hexadecimal; none for a
// file shorter than 18 bytes.
std::optional<std::string> DfuFileVersion(std::span<const std::uint8_t> file);
// DFU 1.1's CRC: zlib's CRC-32 without its final inversion.
std::uint32_t DfuCrc(std::span<const std::uint8_t> bytes);
enum class DfuFileCheck { Valid, BadSuffix, BadCrc, NoFirmware };
DfuFileCheck CheckDfuFile(std::span<const std::uint8_t> file);

// False when the file does not open or is shorter than 18 bytes.
bool ReadDfuFileVersion(const std::filesystem::path& path, std::string& version);
// Both texts as decimal integers (unparsable or empty: 0); true when the file's is greater.
bool IsCameraFirmwareNewer(const std::string& file_version, const std::string& camera_revision);
bool VerifyDfuFile(const std::filesystem::path& path);

// ---- Descriptors ----

inline constexpr std::uint8_t kDfuFunctionalDescriptorType = 0x21;

struct DfuFunctionalDescriptor {
    std::array<std::uint8_t, 9> bytes{};
    std::uint8_t length = 0;  // bytes copied: at most 9
    std::uint16_t TransferSize() const;
    // Long enough to hold wTransferSize, and a transfer size that is not zero.
    bool Usable() const;
};

// The first DFU functional descriptor in a list of descriptors. A zero length byte ends the
// walk ("Invalid descriptor list" on the error stream), as does a length past the end.
bool FindDfuFunctionalDescriptor(std::span<const std::uint8_t> descriptors, DfuFunctionalDescriptor& found);

struct DfuDevice {
    std::shared_ptr<platform::UsbDevice> device;
    std::unique_ptr<platform::UsbDeviceHandle> handle;
    DfuFunctionalDescriptor functional;
    std::uint8_t opened = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t configuration = 0;
    std::uint8_t interface = 0;
    std::uint8_t altsetting = 0;
    std::string manufacturer, product_name, serial;
};

// ---- The job's surroundings ----

// The defaults are the product's: libusb, the program's running flag and real sleeps. A busy
// camera is waited for as long as it asks and then asked again, until the poll limit or until
// the next wait it asks for would take the block past its wait budget. A program that stops
// ends the job at its next request or wait.
struct DfuEnvironment {
    platform::UsbBackend* usb = nullptr;              // null: the system's
    const std::atomic<bool>* running = nullptr;       // null: UI::running
    std::function<void(int ms)> sleep_ms{};           // empty: a wait that the job's stop ends
    std::function<std::uint64_t()> now_seconds{};     // empty: NowSeconds, for the state's stamps
    int status_poll_limit = 100;                      // status requests per block
    int poll_wait_budget_ms = kDfuPollWaitLimitMs;    // waits the camera asks for, per block
    int resend_limit = 10;                            // resends of one block that did not go out
    // Set by the job: true once it is to end (a restart, the page's failure, the exit).
    std::function<bool()> stopped{};
};

std::vector<DfuDevice> ListDfuDevices(platform::UsbContext& context);

// 0 when the section went out and the camera is idle again; -3 not open, -1 refused or given
// up, -99 not idle after the end of the download, or the USB error of a failed status poll.
int DfuDownload(DfuDevice& device, std::span<const std::uint8_t> section, std::uint32_t start,
                const DfuEnvironment& environment = {});
// Up to 32768 bytes read back from start.
std::vector<std::uint8_t> DfuUpload(DfuDevice& device, std::uint32_t start, const DfuEnvironment& environment = {});
// One block, tried up to ten times while the job is not stopped.
std::vector<std::uint8_t> DfuUploadBlock(DfuDevice& device, std::uint16_t block, const DfuEnvironment& environment = {});

// ---- The job ----

// The update actions of the DFU page and the popups: starts the update when the cameras are in
// DFU mode, otherwise asks the headset to switch them and leaves the start to the DFU page.
void StartCameraFirmwareUpdate(UI_Run_State& state, HeadsetDevice& device, const DfuEnvironment& environment = {});
// Checks the file and starts the update thread in state.dfu_thread; returns at once. An update
// still running there is told to stop, and the new thread waits for its end before it opens
// the camera; the old job's last word is dropped.
void StartCameraDfuUpdate(UI_Run_State& state, const std::string& path, const DfuEnvironment& environment = {});
// Fails the running update and ends its waits; the thread ends at once after its current
// request (at most one USB time-out). For the exit, before the join.
void StopCameraDfuUpdate(UI_Run_State& state);
// The thread body. Its words (state, progress) land only while it is the state's current job
// and the state still says it runs.
void RunCameraDfuUpdate(UI_Run_State& state, std::string path, DfuEnvironment environment);
