#pragma once
// A simulated headset behind the HID seam. It speaks the headset's protocol in its normal,
// bootloader and fault identities, records every report with how it was sent, flags reports
// sent the wrong way, with a wrong length or without the report number, can be unplugged and
// replugged in another identity, and injects faults into its replies.
//
// Thread-safe: the device thread sends and reads while the test thread drives the bus.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "tests/support/sim_bootloader_flash.h"
#include "tests/support/sim_config_area.h"

namespace testsupport {

enum class SimIdentity { Absent, Normal, Bootloader, Fault };
enum class SendMethod { Feature, Output };

struct SentReport {
    SimIdentity identity;
    SendMethod method;
    std::vector<std::uint8_t> bytes;
};

enum class ReplyFault {
    None,       // answered as usual: lets a later fault aim at a later reply
    Drop,       // no reply
    Late,       // held back until after the next reply
    Duplicate,  // sent twice
    Malformed,  // every byte after the letter 0xFF: oversized lengths, wrong set numbers
};

struct SimRegion {
    std::uint32_t start = 0, end = 0;
    std::string name;
};

// What the headset knows about itself. Tests change it through Update().
struct SimHeadsetData {
    std::string version = "1.4.12";
    std::string serial = "VO2E00001234";
    std::string bootloaderVersion = "BL 2.1";
    std::array<std::uint32_t, 3> usageStats{7, 1234, 56};
    SimConfigArea config;
    // Telemetry.
    std::uint16_t fanRpm = 7600;
    float mainboardK = 319.0f, displayLeftK = 310.5f, displayRightK = 311.0f;
    // Fault identity.
    std::string faultVersion = "F1.0";
    std::uint32_t reason = 0, irq = 3, hfsr = 0x40000000, cfsr = 0x00000400;
    std::string taskName = "idle";
    std::vector<SimRegion> regions{{0x20000000, 0x20000046, "stack"}};
    // What the utility set.
    int fanPercent = -1, brightnessRaw = -1, refreshCode = -1, proximityOffset = 0;
    std::array<int, 3> led{-1, -1, -1};
    int cameraRestarts = 0, cameraDfuSwitches = 0;
};

class SimHeadset : public platform::HidPort {
  public:
    SimHeadset();
    ~SimHeadset() override;

    bool Init() override;
    std::shared_ptr<platform::HidHandle> Open(std::uint16_t vendor, std::uint16_t product) override;

    // The bus. A new identity (or none) kills every open handle: its reads fail.
    void Plug(SimIdentity identity);
    void Unplug() { Plug(SimIdentity::Absent); }
    SimIdentity Identity() const;
    // 'B' and the fault identity's 'C' restart the headset into its next identity at once.
    void SetAutoRestart(bool on);

    template <class F>
    void Update(F&& change) {
        std::lock_guard lock(mutex_);
        change(data_);
    }
    SimHeadsetData Data() const;

    // The bootloader identity's flash: its contents, erase log and faults.
    template <class F>
    auto Flash(F&& use) {
        std::lock_guard lock(mutex_);
        return use(flash_);
    }

    // Telemetry every period while in the normal identity; zero stops it.
    void SetTelemetryPeriod(std::chrono::milliseconds period);

    // The next `times` replies to `letter` suffer the fault.
    void InjectFault(char letter, ReplyFault fault, int times = 1);
    // An unsolicited reply (up to 64 bytes), queued after the ones waiting.
    void PushReply(std::vector<std::uint8_t> reply);

    std::vector<SentReport> Sent() const;
    std::vector<std::vector<std::uint8_t>> SentWithLetter(char letter) const;
    std::vector<std::string> Violations() const;
    std::vector<std::uint16_t> OpenAttempts() const;  // product ids, in order
    int InitCalls() const;
    int Reads() const;
    // Reads that found no reply waiting. One that comes after a change means every reply the
    // headset gave before it has been read, and handled by whoever read it.
    int IdleReads() const;
    void ClearRecords();

  private:
    class Handle;
    friend class Handle;

    int Send(std::uint64_t epoch, SendMethod method, std::span<const std::uint8_t> report);
    int Read(std::uint64_t epoch, std::span<std::uint8_t> buffer);
    void Respond(SimIdentity identity, std::span<const std::uint8_t> report);
    void CheckShape(SimIdentity identity, SendMethod method, std::span<const std::uint8_t> report);
    void Reply(char letter, std::vector<std::uint8_t> reply);
    void PlugLocked(SimIdentity identity);

    mutable std::mutex mutex_;
    SimIdentity identity_ = SimIdentity::Absent;
    std::uint64_t epoch_ = 0;
    bool auto_restart_ = true;
    SimHeadsetData data_;
    SimBootloaderFlash flash_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::vector<std::vector<std::uint8_t>> late_;
    std::map<char, std::deque<ReplyFault>> faults_;
    std::chrono::milliseconds telemetry_period_{0};
    std::chrono::steady_clock::time_point last_telemetry_{};
    std::vector<SentReport> sent_;
    std::vector<std::string> violations_;
    std::vector<std::uint16_t> open_attempts_;
    int init_calls_ = 0;
    int reads_ = 0;
    int idle_reads_ = 0;
};

}  // namespace testsupport
