#pragma once
// A simulated pair of eye cameras in DFU mode (35BD:0282) behind the USB seam: device,
// configuration and interface descriptors with the DFU functional descriptor, string
// descriptors 1..3, and a DFU 1.1 state machine with a flash behind DNLOAD and UPLOAD.
//
// It accepts the cameras' departures from DFU 1.1 (block number = address / transfer size
// across downloads, one download per section with dfuIDLE reported at once after its end,
// full upload frames past the end of the image, no SET_INTERFACE). Strict mode keeps DFU 1.1
// where the cameras are lenient: a DNLOAD in dfuUPLOAD-IDLE stalls and a short last frame
// ends an upload. Failures are injected per request. Thread-safe: the job's thread talks to
// it while the test thread changes it.
//
// As DFU 1.1 has it, a request that comes while the camera is busy, before the bwPollTimeout
// it gave has passed, stalls and puts it in dfuERROR. That time runs on Advance() (a test
// that records its waits) or, with real_time, on the steady clock.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_backend.h"

namespace testsupport {

struct SimDfuOptions {
    std::uint16_t vendor = 0x35BD;
    std::uint16_t product = 0x0282;
    std::uint16_t transfer_size = 2048;
    // Bytes of the functional descriptor that the device gives (9 is complete).
    std::uint8_t functional_length = 9;
    bool functional_in_config = false;  // in the configuration's extra bytes, else the interface's
    int dfu_interfaces = 1;             // DFU interfaces (class FE/01) after one vendor interface
    std::size_t flash_size = 256 * 1024;
    std::uint32_t poll_timeout_ms = 5;  // bwPollTimeout while busy
    int busy_polls = 1;                 // dfuDNBUSY answers before dfuDNLOAD-IDLE
    bool strict = false;
    bool real_time = false;
    std::string manufacturer = "Vantorell", product_name = "Orlune ET DFU", serial = "ET0001";
};

// A request as the camera saw it.
struct SimDfuRequest {
    std::uint8_t request_type, request;
    std::uint16_t value, index;
    std::size_t length;
};

class SimDfuCamera : public platform::UsbBackend {
  public:
    explicit SimDfuCamera(SimDfuOptions options = {});
    ~SimDfuCamera() override;

    int Init(std::unique_ptr<platform::UsbContext>& context) override;

    // ---- Injected failures ----
    void FailInit(int code);
    void FailOpen(int code);
    // The next `times` requests with this bRequest stall (DNLOAD also puts it in dfuERROR).
    void StallRequest(std::uint8_t request, int times);
    // The next `times` uploads of this block return one byte changed.
    void CorruptUpload(std::uint16_t block, int times);
    // The next `times` DNLOADs with data take one byte less than sent, and the status poll
    // after each reports `state` (dfuDNLOAD-SYNC or dfuDNBUSY) before the camera settles idle.
    void ShortDownload(int times, std::uint8_t state);
    // Every status poll during a download answers dfuDNBUSY.
    void StayBusy(bool on);
    // The end of a download reports this state instead of dfuIDLE.
    void EndInState(std::uint8_t state, int times);
    // Gone from the bus once this many bytes were downloaded: every request fails.
    void UnplugAfter(std::size_t bytes);
    void Unplug();
    bool Present() const;
    // The state the next session starts in (a camera left in dfuERROR).
    void SetState(std::uint8_t state);
    // Every UPLOAD goes unanswered: it returns LIBUSB_ERROR_TIMEOUT once the request's time-out
    // has passed, or, while held, once released or after 30 s (a test then knows the job is
    // inside the request).
    void TimeOutUploads(bool on);
    void HoldUploads(bool on);
    int UploadsWaiting() const;
    // The camera's time, for a test whose waits are recorded rather than slept.
    void Advance(int ms);

    // ---- What happened ----
    std::vector<std::uint8_t> Flash() const;
    std::vector<SimDfuRequest> Requests() const;
    std::vector<std::uint16_t> DownloadBlocks() const;  // DNLOAD block numbers with data
    std::uint8_t State() const;
    int OpenHandles() const;
    int LiveContexts() const;
    // Requests made while no interface was claimed, or after the handle closed.
    int Violations() const;

    const SimDfuOptions& Options() const { return options_; }

  private:
    class Context;
    class Device;
    class OtherDevice;
    class Handle;

    int Transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                 std::span<std::uint8_t> data, unsigned timeout_ms);
    std::int64_t NowMs() const;  // under mutex_
    platform::UsbConfigDescriptor Config() const;

    SimDfuOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::uint8_t> flash_;
    std::uint8_t state_ = 2;
    std::uint8_t status_ = 0;
    int busy_left_ = 0;
    bool manifest_pending_ = false;
    int init_error_ = 0, open_error_ = 0;
    std::map<std::uint8_t, int> stalls_;
    std::map<std::uint16_t, int> corrupt_;
    bool stay_busy_ = false;
    int short_left_ = 0;
    std::uint8_t short_state_ = 0;
    bool short_pending_ = false;
    std::uint8_t end_state_ = 0;
    int end_state_times_ = 0;
    std::size_t unplug_after_ = SIZE_MAX;
    std::size_t downloaded_ = 0;
    bool present_ = true;
    bool claimed_ = false;
    bool upload_timeouts_ = false, hold_uploads_ = false;
    int uploads_waiting_ = 0;
    std::int64_t virtual_ms_ = 0;
    std::int64_t busy_until_ms_ = 0;  // no request before this while busy
    int open_handles_ = 0, live_contexts_ = 0, violations_ = 0;
    std::vector<SimDfuRequest> requests_;
    std::vector<std::uint16_t> download_blocks_;
};

// A DFU file: the image, then the 16-byte DFU 1.1 suffix with its CRC.
std::vector<std::uint8_t> MakeDfuFile(const std::vector<std::uint8_t>& image, std::uint16_t bcd_device = 0x0120,
                                      std::uint16_t product = 0x0282, std::uint16_t vendor = 0x35BD);
// An image of n bytes that differs at every position from its neighbours' sections.
std::vector<std::uint8_t> PatternImage(std::size_t n, std::uint32_t seed = 1);

}  // namespace testsupport
