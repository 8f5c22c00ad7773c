#pragma once
// HeadsetDevice: the one object through which the utility talks to the headset. Any thread
// appends complete reports to its queue; only the device thread sends them, reads replies,
// keeps the connection alive and runs the small periodic jobs.
//
// Threads: scalars are atomics; the texts and the fan samples sit behind their own mutexes
// (Guarded); configArea sits behind configMutex; crashDump is written by the device thread
// and read by its owner only after an atomic state says the part it needs is complete.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ui_shared.h"
#include "core/worker_threads.h"
#include "device/hid_protocol.h"
#include "platform/hid.h"
#include "platform/usb_devices.h"

template <class T>
class Guarded {
  public:
    T Get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Set, telling whether the value changed.
    bool Change(T value) {
        std::lock_guard lock(mutex_);
        if (value_ == value) return false;
        value_ = std::move(value);
        return true;
    }
    template <class F>
    auto Update(F&& change) {
        std::lock_guard lock(mutex_);
        return change(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

// One headset memory-configuration entry.
struct ConfigEntry {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> value;
    bool operator==(const ConfigEntry&) const = default;
};

struct CrashDump {
    std::string version;
    std::uint32_t reason = 0;
    std::uint32_t irq = 0;
    std::uint32_t hfsr = 0;
    std::uint32_t cfsr = 0;
    std::string taskName;
    std::array<std::uint32_t, 53> regs{};
    std::uint32_t regionCount = 0;
    std::vector<CrashRegion> regions;
    std::vector<std::vector<std::uint8_t>> buffers;
};

enum class CameraPresence : std::uint32_t { Unknown = 0, Found = 1, NotFound = 2 };

// 0 version, 1 summary, 2..5 register sets, 6 task name, 7 region count, 8 descriptors,
// 9 memory reads, 10 done.
enum CrashFetchState : std::int32_t {
    CrashFetchVersion = 0,
    CrashFetchSummary = 1,
    CrashFetchRegisters0 = 2,
    CrashFetchTaskName = 6,
    CrashFetchRegionCount = 7,
    CrashFetchDescriptors = 8,
    CrashFetchMemory = 9,
    CrashFetchDone = 10,
};

// The device thread's surroundings and pace. The defaults are the product's; tests pass a
// simulated headset, a sysfs tree, a clock of their own and shorter sleeps.
struct DeviceThreadConfig {
    platform::HidPort* hid = nullptr;  // null: the system's HID devices
    UiShared* ui = &ui_shared;
    std::filesystem::path sysfs_root = platform::kDefaultSysfsRoot;
    std::function<std::uint64_t()> now_seconds{};  // empty: whole seconds of the system clock
    std::function<void(int ms)> sleep_ms{};        // empty: sleeps, ending early once running clears
    std::function<bool()> elevated{};              // empty: whether this process has root

    int active_pass_sleep_ms = 1;
    int idle_pass_sleep_ms = 1000;
    int reconnect_sleep_ms = 1000;
    int camera_reinit_sleep_ms = 2000;
    std::uint64_t idle_reopen_seconds = 6;
    std::uint64_t stats_seconds = 5;
    std::uint64_t telemetry_seconds = 15;
    std::uint64_t lighthouse_seconds = 5;
    std::uint64_t camera_seconds = 4;
    std::uint16_t camera_check_limit = 3;
    int config_block_polls = 1000;  // 1 ms polls for the reply to one memory-configuration block
    // The longest wait for one bootloader acknowledgement; erasing the whole application area
    // takes the bootloader seconds, a silent one must not hold a flash job (or the exit) for ever.
    std::chrono::milliseconds bootloader_ack_timeout{30000};
};

class HeadsetDevice {
  public:
    explicit HeadsetDevice(DeviceThreadConfig config = {});
    HeadsetDevice(const HeadsetDevice&) = delete;
    HeadsetDevice& operator=(const HeadsetDevice&) = delete;
    ~HeadsetDevice();

    // main: StartDeviceThread (after setting UI::running), WaitUntilStarted, and at
    // shutdown, once UI::running is clear, JoinDeviceThread. That also joins a camera
    // re-initialisation's helper call: the program's stop ends it (platform::StopPrivileged),
    // and the end of the desktop thread closes its box.
    void StartDeviceThread();
    void JoinDeviceThread();
    // Cuts the device thread's sleep short so that it sees what changed: the running flag
    // cleared, or a configuration read begun (memory_config_busy set).
    void WakeDeviceThread();
    // Blocks until the thread's first attempt to open the headset is done (threadStarted) or
    // UI::running clears, which WakeDeviceThread makes it see: a first open that blocks holds
    // no stopped start. True when the attempt is done.
    bool WaitUntilStarted();
    void DeviceThread();

    // The start steps and one pass of the thread's body, for callers that drive it themselves.
    void ThreadStart();
    void Pass();

    // Report senders: each appends one report under queueMutex and returns.
    void Enqueue(Report report);
    void RequestVersion();
    void RequestUsageStat(std::uint8_t statistic);
    void SetFanSpeed(std::uint8_t percent);
    void SetBrightness(std::int32_t percent);
    void Restart();
    void EnterCameraDfu();
    void RestartCameras();
    void BootloaderWrite(std::uint32_t address, std::span<const std::uint8_t> piece);
    void BootloaderCommitPage(std::uint32_t address);
    void BootloaderErase(std::uint8_t kind, std::uint32_t address);
    void RequestFaultRegisters(std::uint8_t set);
    void CrashFetchStep();

    // Hands one reply (count > 0 bytes read into the zero-filled buffer) to its handler.
    void DispatchReply(const ReplyBuffer& reply, int count);

    // The memory-configuration area (see device/memory_config.h). ParseConfigArea fills
    // configEntries; WriteConfig merges the entries into them and queues the whole area, or
    // queues nothing and returns false when they do not fit.
    bool ValidateConfigArea();
    void ParseConfigArea();
    bool WriteConfig(std::vector<ConfigEntry> entries);

    // Blocks until bootloaderAck or disconnected is set, UI::running clears (seen at the latest
    // when the device thread ends) or the time is up. True when the acknowledgement is there.
    bool WaitForBootloaderAck(std::chrono::milliseconds limit);

    // "VO2E" for a serial that begins so, else its first three characters; empty without one.
    std::string GetModelCode() const;

    // The UI's forced reconnect: the handle is dropped (not closed) and reopened by the thread.
    void ForceReconnect();

    std::shared_ptr<platform::HidHandle> Handle() const;
    void SetHandle(std::shared_ptr<platform::HidHandle> handle);

    const std::uint32_t configSize = 512;
    std::thread deviceThread;
    std::atomic<std::uint8_t> threadStarted{0};
    std::atomic<std::uint8_t> disconnected{0};
    std::atomic<std::uint32_t> mode{0};  // DeviceMode
    std::atomic<std::uint32_t> cameraPresence{0};
    std::atomic<std::uint8_t> expectBootloaderVersion{0};
    std::atomic<std::uint8_t> bootloaderAck{0};
    std::atomic<std::uint8_t> telemetryLogRequest{0};
    std::atomic<std::uint8_t> waitingForCameraDfu{0};
    std::atomic<std::uint8_t> skipDfuCheckOnReconnect{0};
    std::atomic<std::uint8_t> uninstallCameraRequest{0};
    std::atomic<std::uint32_t> bootloaderStatus{0};
    std::atomic<std::uint8_t> pendingConfigBlock{0};
    std::mutex queueMutex;
    std::deque<Report> reportQueue;  // guarded by queueMutex
    std::uint64_t telemetryTimer = 0, statsTimer = 0, lighthouseTimer = 0, reopenTimer = 0, cameraTimer = 0;
    std::atomic<std::uint16_t> cameraCheckFailures{0};
    std::atomic<std::uint32_t> statsPhase{0};
    std::atomic<std::int32_t> crashFetchState{0};
    CrashDump crashDump;
    std::atomic<std::uint8_t> crashRegionIndex{0};
    std::atomic<std::uint32_t> crashBytesRead{0};
    std::atomic<std::uint32_t> crashReadAddress{0};
    std::array<std::atomic<std::int64_t>, 3> usageStats{-1, -1, -1};
    Guarded<std::string> firmwareVersion;
    Guarded<std::string> bootloaderVersion;
    Guarded<std::string> cameraFirmwareRevision;
    Guarded<std::string> serial;
    Guarded<std::string> lighthouseSerial;
    std::mutex configMutex;  // guards configArea and the block hand-over through pendingConfigBlock
    std::array<std::uint8_t, 512> configArea{};
    std::mutex memoryConfigWriteMutex;  // held for a whole WriteMemoryConfiguration
    Guarded<std::vector<ConfigEntry>> configEntries;
    Guarded<std::vector<std::uint32_t>> rpmSamples;
    // The connection on which the fan test found no fan readings and gave up.
    Guarded<std::weak_ptr<platform::HidHandle>> fanTestGivenUpOn;

    UiShared& Ui() const { return ui_; }
    const DeviceThreadConfig& Config() const { return config_; }

    DeviceMode Mode() const { return static_cast<DeviceMode>(mode.load()); }
    // An idle frame loop acts on a new mode (the pages, the identity requests): it is woken.
    void SetMode(DeviceMode m) {
        if (mode.exchange(static_cast<std::uint32_t>(m)) != static_cast<std::uint32_t>(m)) ui_.Wake();
    }

  private:
    // A camera re-initialisation's node removal as a user: the privileged helper asks the user
    // on a thread of its own, while the device thread goes on serving the headset.
    enum class CameraRemoval : std::uint8_t { Idle, Asking, Answered };
    bool CameraRemovalTried();
    bool Elevated() const;

    bool OpenAttempt(bool dfu_check_on_normal);
    bool TryOpen(std::uint16_t product, DeviceMode opened_mode);
    bool DfuCamerasPresent();
    void SendQueued(const std::shared_ptr<platform::HidHandle>& handle);
    void RunPeriodicJobs(std::uint64_t now);
    void DispatchBootloader(const ReplyBuffer& reply);
    void DispatchFault(const ReplyBuffer& reply);
    void DispatchNormal(const ReplyBuffer& reply);
    bool StoreFaultReply(const ReplyBuffer& reply);
    void WakeBootloaderWaiters();
    std::uint64_t Now() const;
    void Sleep(int ms, bool until_config_read = false);
    static bool Due(std::uint64_t now, std::uint64_t stamp, std::uint64_t period) {
        return now - stamp >= period;
    }

    DeviceThreadConfig config_;
    platform::HidPort& hid_;
    UiShared& ui_;
    mutable std::mutex handle_mutex_;
    // Memory reads sent again while one was unanswered, and answers still due to them.
    std::atomic<std::uint32_t> crashMemoryResent_{0};
    std::atomic<std::uint32_t> crashMemoryStale_{0};
    std::shared_ptr<platform::HidHandle> handle_;
    std::mutex sleep_mutex_;
    std::condition_variable sleep_wake_;
    std::mutex bootloader_wait_mutex_;
    std::condition_variable bootloader_wait_;
    std::atomic<CameraRemoval> cameraRemoval_{CameraRemoval::Idle};
    WorkerThreads cameraHelpers_;
};

extern HeadsetDevice headset_device;
