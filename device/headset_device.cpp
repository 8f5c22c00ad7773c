/*
 * Implements the headset object. Callers on any thread queue complete reports, and the device
 * thread (ThreadStart, then Pass while UI::running) does the rest. It opens the headset under the
 * normal, bootloader or fault product id, sends the queue and reads at most one reply per pass.
 * Each reply goes to the handler for the current mode. Normal replies update the identity texts,
 * usage stats, telemetry logging and configuration blocks. Fault replies advance a crash-dump
 * fetch one request at a time. Bootloader replies raise the acknowledgement that
 * WaitForBootloaderAck waits for. Two condition variables let other threads cut the thread's sleep
 * short and release bootloader waiters.
 */
#include "device/headset_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "device/usb_queries.h"
#include "platform/session.h"

namespace {

// A crash region larger than this is cut: no headset memory region comes near it, and a
// garbled descriptor must not make us allocate gigabytes.
constexpr std::uint32_t kCrashRegionMax = 1u << 20;

// The 'U' handler refuses block numbers at or above this, so the 255 that marks a delivered block
// never indexes configArea.
constexpr std::uint16_t kMaxConfigBlocks = 16;

}  // namespace

// A null hid or ui falls back to the system HID port or the shared UI object, and the pointed-to
// objects must outlive this one. The initialisers read config_, not the moved-from parameter; this
// works because config_ is declared before hid_ and ui_.
HeadsetDevice::HeadsetDevice(DeviceThreadConfig config)
    : config_(std::move(config)),
      hid_(config_.hid ? *config_.hid : platform::SystemHidPort()),
      ui_(config_.ui ? *config_.ui : ui_shared) {}

HeadsetDevice::~HeadsetDevice() {
    // The owner clears UI::running first; joining here beats terminating the process.
    JoinDeviceThread();
}

// Clearing threadStarted first makes WaitUntilStarted wait for this run's first open, not a flag
// left over from an earlier run.
void HeadsetDevice::StartDeviceThread() {
    threadStarted = 0;
    deviceThread = std::thread(&HeadsetDevice::DeviceThread, this);
}

// The wake makes a sleeping thread re-check UI::running and leave its loop. Camera helpers are
// joined afterwards because they can still be asking the user after the device thread has ended.
void HeadsetDevice::JoinDeviceThread() {
    if (deviceThread.joinable()) {
        WakeDeviceThread();
        deviceThread.join();
    }
    cameraHelpers_.JoinAll();
}

void HeadsetDevice::WakeDeviceThread() {
    // Taken, so that a sleeper between its check and its wait cannot miss the change.
    { std::lock_guard lock(sleep_mutex_); }
    sleep_wake_.notify_all();
}

bool HeadsetDevice::WaitUntilStarted() {
    std::unique_lock lock(sleep_mutex_);
    // The caller is released either by a finished first open or by the program stopping; only the
    // first case returns true.
    sleep_wake_.wait(lock, [&] { return threadStarted == 1 || !ui_.running; });
    return threadStarted == 1;
}

std::uint64_t HeadsetDevice::Now() const {
    // Only differences between these values matter (see Due), so a test clock may start at any
    // value.
    if (config_.now_seconds) return config_.now_seconds();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void HeadsetDevice::Sleep(int ms, bool until_config_read) {
    // A test sleep replaces the wait entirely, so neither a cleared running flag nor a
    // configuration read ends it early.
    if (config_.sleep_ms) return config_.sleep_ms(ms);
    // One wait, cut short by WakeDeviceThread: shutdown never waits out a long sleep, and an
    // idle thread wakes once per sleep rather than every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(sleep_mutex_);
    // With until_config_read, a configuration read that begins (memory_config_busy) also ends the
    // wait, so the quick pace can resume at once.
    sleep_wake_.wait_until(lock, until,
                           [&] { return !ui_.running || (until_config_read && ui_.memory_config_busy); });
}

std::shared_ptr<platform::HidHandle> HeadsetDevice::Handle() const {
    std::lock_guard lock(handle_mutex_);
    // The shared_ptr is copied out, so a pass keeps using its handle even if ForceReconnect or a
    // read error clears handle_ meanwhile.
    return handle_;
}

void HeadsetDevice::SetHandle(std::shared_ptr<platform::HidHandle> handle) {
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(handle);
}

void HeadsetDevice::ForceReconnect() {
    {
        std::lock_guard lock(handle_mutex_);
        disconnected = 1;
        skipDfuCheckOnReconnect = 1;
        handle_ = nullptr;
        SetMode(DeviceMode::None);
    }
    // Bootloader waiters see disconnected and return false instead of waiting out their limit.
    WakeBootloaderWaiters();
}

void HeadsetDevice::WakeBootloaderWaiters() {
    // Taking the lock orders the flag's store before a waiter's check: no wake-up is lost.
    { std::lock_guard lock(bootloader_wait_mutex_); }
    bootloader_wait_.notify_all();
}

bool HeadsetDevice::WaitForBootloaderAck(std::chrono::milliseconds limit) {
    std::unique_lock lock(bootloader_wait_mutex_);
    // bootloaderAck is not reset here, so an acknowledgement already set makes this return true at
    // once.
    bootloader_wait_.wait_for(lock, limit, [&] { return bootloaderAck || disconnected || !ui_.running; });
    return bootloaderAck != 0;
}

std::string HeadsetDevice::GetModelCode() const {
    const std::string text = serial.Get();
    // "VO2E1234" gives "VO2E" and "ABC999" gives "ABC". A serial shorter than three characters
    // comes back whole, and an empty one gives "".
    if (text.rfind("VO2E", 0) == 0) return "VO2E";
    return text.substr(0, 3);
}

// ---- Senders ----

void HeadsetDevice::Enqueue(Report report) {
    // The report builders return an empty report for a payload they reject; nothing of that kind
    // reaches the queue.
    if (report.empty()) {
        Log() << "Headset report not queued: its payload is out of range" << std::endl;
        return;
    }
    std::lock_guard lock(queueMutex);
    reportQueue.push_back(std::move(report));
}

void HeadsetDevice::RequestVersion() { Enqueue(reports::RequestVersion()); }
void HeadsetDevice::RequestUsageStat(std::uint8_t statistic) {
    Enqueue(reports::RequestUsageStat(statistic));
}
void HeadsetDevice::SetFanSpeed(std::uint8_t percent) { Enqueue(reports::SetFanSpeed(percent)); }
void HeadsetDevice::SetBrightness(std::int32_t percent) {
    // The percentage goes through BrightnessRaw before the report is built.
    Enqueue(reports::SetBrightness(BrightnessRaw(percent)));
}
void HeadsetDevice::Restart() { Enqueue(reports::Restart()); }
void HeadsetDevice::EnterCameraDfu() { Enqueue(reports::EnterCameraDfu()); }
void HeadsetDevice::RestartCameras() { Enqueue(reports::RestartCameras()); }
void HeadsetDevice::BootloaderWrite(std::uint32_t address, std::span<const std::uint8_t> piece) {
    Enqueue(reports::BootloaderWrite(address, piece));
}
void HeadsetDevice::BootloaderCommitPage(std::uint32_t address) {
    Enqueue(reports::BootloaderCommitPage(address));
}
void HeadsetDevice::BootloaderErase(std::uint8_t kind, std::uint32_t address) {
    Enqueue(reports::BootloaderErase(kind, address));
}
void HeadsetDevice::RequestFaultRegisters(std::uint8_t set) { Enqueue(reports::RequestFaultRegisters(set)); }

// Queues the one request that the current crash-fetch state needs. CrashFetchDone and unknown
// states queue nothing, which ends the fetch.
void HeadsetDevice::CrashFetchStep() {
    const std::int32_t state = crashFetchState;
    switch (state) {
        case CrashFetchVersion:
            return RequestVersion();
        case CrashFetchSummary:
            return Enqueue(reports::RequestFaultSummary());
        case CrashFetchTaskName:
            return Enqueue(reports::RequestTaskName());
        case CrashFetchRegionCount:
            return Enqueue(reports::RequestRegionCount());
        case CrashFetchDescriptors:
            return Enqueue(reports::RequestRegionDescriptor(crashRegionIndex));
        case CrashFetchMemory: {
            const auto& regions = crashDump.regions;
            std::size_t index = crashRegionIndex;
            // Skips regions already read to their end and moves the address to the next region's
            // start. Example: regions [0x1000,0x1100) and [0x2000,0x2010) with the address at
            // 0x1100 give index 1 and address 0x2000.
            while (index < regions.size() && crashReadAddress >= regions[index].end) {
                ++index;
                crashRegionIndex = static_cast<std::uint8_t>(index);
                if (index >= crashDump.regionCount || index >= regions.size()) break;
                crashReadAddress = regions[index].start;
            }
            // Past regionCount or the stored descriptors there is nothing left to read, so the
            // fetch ends without a request.
            if (index >= crashDump.regionCount || index >= regions.size()) {
                crashFetchState = CrashFetchDone;
                return;
            }
            // Each read asks for the rest of the region, capped at kMemoryReadMax. In the example
            // above, left is 0x10, so min(16, kMemoryReadMax) bytes are requested.
            const std::uint32_t left = regions[index].end - crashReadAddress;
            return Enqueue(reports::ReadMemory(
                static_cast<std::uint8_t>(std::min<std::uint32_t>(left, kMemoryReadMax)), crashReadAddress));
        }
        default:
            // States 2 to 5 ask for register sets 0 to 3.
            if (state >= CrashFetchRegisters0 && state < CrashFetchTaskName) {
                RequestFaultRegisters(static_cast<std::uint8_t>(state - CrashFetchRegisters0));
            }
            return;
    }
}

// ---- Replies ----

void HeadsetDevice::DispatchReply(const ReplyBuffer& reply, int count) {
    // A non-blocking read that found nothing returns 0, and such a pass dispatches nothing.
    if (count <= 0) return;
    switch (Mode()) {
        case DeviceMode::Bootloader:
            return DispatchBootloader(reply);
        case DeviceMode::Fault:
            return DispatchFault(reply);
        default:
            return DispatchNormal(reply);
    }
}

void HeadsetDevice::DispatchBootloader(const ReplyBuffer& reply) {
    // exchange(0) consumes the expectation: only the first reply after it is read as version text,
    // and later ones count as acknowledgements.
    if (expectBootloaderVersion.exchange(0)) {
        bootloaderVersion.Set(ReplyText(reply, 0));
        return;
    }
    // The status first, so that a waiter that sees the acknowledgement sees its status.
    bootloaderStatus = reply[0];
    bootloaderAck = 1;
    WakeBootloaderWaiters();
}

void HeadsetDevice::DispatchFault(const ReplyBuffer& reply) {
    // Memory replies carry no address: the answer to a read that went out twice is dropped,
    // since storing it would shift everything after it, later regions included.
    if (reply[0] == 'M' && crashFetchState == CrashFetchMemory && crashMemoryStale_ > 0) {
        --crashMemoryStale_;
        return;
    }
    // A reply the fetch did not ask for leaves the state alone, so the request goes out again.
    if (!StoreFaultReply(reply) && crashFetchState == CrashFetchMemory) ++crashMemoryResent_;
    // Every reply, stored or not, queues exactly one request, so the fetch moves one step per
    // reply.
    CrashFetchStep();
}

// True only when the reply matched what the current state asked for and was stored; the state then
// advances.
bool HeadsetDevice::StoreFaultReply(const ReplyBuffer& reply) {
    CrashDump& dump = crashDump;
    const std::int32_t state = crashFetchState;
    switch (reply[0]) {
        // Each reply counts only in the state that asks for it: a late or repeated one must not
        // reset the fetch under the report writers.
        case '*':
            if (state != CrashFetchVersion) return false;
            dump.version = ReplyText(reply, 1);
            crashFetchState = CrashFetchSummary;
            return true;
        case 'R': {
            if (state != CrashFetchSummary) return false;
            const FaultSummary summary = ParseFaultSummary(reply);
            dump.reason = summary.reason;
            dump.irq = summary.irq;
            dump.hfsr = summary.hfsr;
            dump.cfsr = summary.cfsr;
            // Summary + 1 is CrashFetchRegisters0, the state that asks for register set 0.
            crashFetchState = CrashFetchSummary + 1;
            return true;
        }
        case 'S': {
            if (state < CrashFetchRegisters0 || state >= CrashFetchTaskName) return false;
            const FaultRegisterSet set = ParseFaultRegisters(reply);
            if (set.words.empty()) return false;
            std::copy(set.words.begin(), set.words.end(),
                      dump.regs.begin() + kFaultRegisterSetStart[set.set]);
            // Set n moves to state n + 3, which asks for set n + 1; set 3 lands on
            // CrashFetchTaskName (6). The words go to regs from kFaultRegisterSetStart[set].
            crashFetchState = set.set + 3;
            return true;
        }
        case 'T': {
            if (state != CrashFetchTaskName) return false;
            const auto name = ParseTaskName(reply);
            dump.taskName.assign(name.begin(), name.end());
            crashFetchState = CrashFetchRegionCount;
            return true;
        }
        case 'G':
            if (state != CrashFetchRegionCount) return false;
            // The count comes from one byte, so at most 255 regions. Earlier regions and buffers
            // are dropped so that a new dump starts empty.
            dump.regionCount = reply[1];
            dump.regions.clear();
            dump.buffers.clear();
            dump.regions.reserve(dump.regionCount);
            dump.buffers.reserve(dump.regionCount);
            crashRegionIndex = 0;
            crashFetchState = CrashFetchDescriptors;
            return true;
        case 'I': {
            // Only the descriptor asked for: a repeated one would shift every later region.
            RegionDescriptor d = ParseRegionDescriptor(reply);
            if (state != CrashFetchDescriptors || d.index != crashRegionIndex) return false;
            // An end below start gives size 0, and a larger size is cut to 1 MiB. Example: start
            // 0x20000000 with end 0x20400000 keeps 0x100000 bytes, and end becomes 0x20100000.
            const std::uint32_t size =
                d.region.end >= d.region.start ? std::min(d.region.end - d.region.start, kCrashRegionMax) : 0;
            d.region.end = d.region.start + size;
            dump.regions.push_back(d.region);
            dump.buffers.emplace_back(size);
            // Asks for the next descriptor until the last one arrives. Then the read counters
            // reset and the memory reads start at the first region's start.
            if (crashRegionIndex + 1u < dump.regionCount) {
                crashRegionIndex = crashRegionIndex + 1;
            } else {
                crashRegionIndex = 0;
                crashBytesRead = 0;
                crashReadAddress = dump.regions.front().start;
                crashMemoryResent_ = 0;
                crashMemoryStale_ = 0;
                crashFetchState = CrashFetchMemory;
            }
            return true;
        }
        case 'M': {
            // Memory belongs to the region being read; outside the reads it has nowhere to go.
            const std::size_t index = crashRegionIndex;
            if (state != CrashFetchMemory || index >= dump.regions.size()) return false;
            const auto bytes = ParseMemoryBytes(reply);
            auto& buffer = dump.buffers[index];
            // The offset is the region's read position. Bytes past the buffer's end are dropped,
            // but the address still advances by the full reply.
            const std::uint64_t offset = crashReadAddress - dump.regions[index].start;
            for (std::size_t i = 0; i < bytes.size() && offset + i < buffer.size(); ++i)
                buffer[offset + i] = bytes[i];
            crashReadAddress = crashReadAddress + static_cast<std::uint32_t>(bytes.size());
            crashBytesRead = crashBytesRead + static_cast<std::uint32_t>(bytes.size());
            // Every resend of this read is still to be answered.
            crashMemoryStale_ += crashMemoryResent_.exchange(0);
            return true;
        }
        default:
            return false;
    }
}

void HeadsetDevice::DispatchNormal(const ReplyBuffer& reply) {
    const char letter = static_cast<char>(reply[0]);
    // Letters outside '#'..'~' are dropped before the switch.
    if (letter < '#' || letter > '~') return;
    switch (letter) {
        case '#': {
            const Telemetry telemetry = ParseTelemetry(reply);
            // RunPeriodicJobs raises the request every telemetry_seconds, and exchange consumes
            // it, so at most one log line is written per raise.
            if (telemetryLogRequest.exchange(0)) Log() << TelemetryLogText(telemetry) << std::endl;
            if (ui_.fan_test_running) {
                Log() << "Collecting RPM sample: " << telemetry.fanDuty << std::endl;
                rpmSamples.Update([&](auto& samples) { samples.push_back(telemetry.fanDuty); });
            }
            return;
        }
        // The frame loop asks for the serial once the version is known, then for a new
        // headset's first-sight steps: each answer wakes it.
        case '&':
            if (serial.Change(ReplyText(reply, 1))) ui_.Wake();
            return;
        case '*':
            if (firmwareVersion.Change(ReplyText(reply, 1))) ui_.Wake();
            return;
        case 'U': {
            // The block hand-over runs under configMutex. A reply counts only while a read is busy
            // and a block below 16 is pending. Its data starts at byte 2, and 255 then marks the
            // block as delivered.
            std::lock_guard lock(configMutex);
            const std::uint8_t block = pendingConfigBlock;
            if (!ui_.memory_config_busy || block >= kMaxConfigBlocks) return;
            Log() << "SIGNATURE response for block: " << static_cast<int>(block) << std::endl;
            std::memcpy(configArea.data() + block * kConfigBlockSize, reply.data() + 2, kConfigBlockSize);
            pendingConfigBlock = 255;
            return;
        }
        case 'Z': {
            if (ui_.low_activity) return;
            // Phases 0 to 2 each store one statistic, scaled by 10, and ask for the next. Phase 3
            // means no cycle is running. Example: phase 1 stores usageStats[1], requests statistic
            // 2 and moves to phase 2.
            const std::int64_t value = static_cast<std::int64_t>(ReadU32Le(reply, 1)) * 10;
            const std::uint32_t phase = statsPhase;
            if (phase > 2) return;
            usageStats[phase] = value;
            if (phase < 2) RequestUsageStat(static_cast<std::uint8_t>(phase + 1));
            statsPhase = phase + 1;
            return;
        }
        default:
            return;  // '%', 'N', '^', '~' and the rest carry nothing we use
    }
}

// ---- The thread ----

bool HeadsetDevice::TryOpen(std::uint16_t product, DeviceMode opened_mode) {
    // The handle is set non-blocking before publication, so Pass's reads never stall the loop.
    auto handle = hid_.Open(kHeadsetVendorId, product);
    if (!handle) return false;
    handle->SetNonBlocking();
    // Published whole: a forced reconnect in between would leave "connected" without a handle.
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(handle);
    disconnected = 0;
    SetMode(opened_mode);
    ui_.Wake();  // the mode may be the one it had before the headset went
    return true;
}

bool HeadsetDevice::DfuCamerasPresent() { return FindDfuCameras(config_.sysfs_root).found; }

bool HeadsetDevice::OpenAttempt(bool dfu_check_on_normal) {
    // The normal id is tried first, then bootloader, then fault. When none opens, the mode falls
    // to None and disconnected stays set.
    if (TryOpen(kHeadsetNormalProductId, DeviceMode::Normal)) {
        if (dfu_check_on_normal) {
            // The skip flag is used by the first normal open after ForceReconnect and then
            // cleared.
            if (!skipDfuCheckOnReconnect && DfuCamerasPresent()) SetMode(DeviceMode::CameraDfu);
            skipDfuCheckOnReconnect = 0;
        }
        return true;
    }
    if (TryOpen(kHeadsetBootloaderProductId, DeviceMode::Bootloader)) return true;
    if (TryOpen(kHeadsetFaultProductId, DeviceMode::Fault)) return true;
    disconnected = 1;
    SetMode(DeviceMode::None);
    return false;
}

// threadStarted is set only after the first open and the DFU check, so a caller released by
// WaitUntilStarted sees the resulting mode. statsPhase 3 lets the first due stats timer start a
// cycle.
void HeadsetDevice::ThreadStart() {
    expectBootloaderVersion = 0;
    hid_.Init();
    OpenAttempt(false);
    if (DfuCamerasPresent()) SetMode(DeviceMode::CameraDfu);
    threadStarted = 1;
    // Notifies waiters on the atomic itself; WakeDeviceThread covers those on the condition
    // variable.
    threadStarted.notify_all();
    WakeDeviceThread();  // for WaitUntilStarted
    pendingConfigBlock = 0;
    statsTimer = 0;
    statsPhase = 3;
}

void HeadsetDevice::DeviceThread() {
    ThreadStart();
    while (ui_.running) Pass();
    // Nobody answers the bootloader's waiters any more.
    WakeBootloaderWaiters();
    LogFile.Flush();
}

void HeadsetDevice::SendQueued(const std::shared_ptr<platform::HidHandle>& handle) {
    std::lock_guard lock(queueMutex);
    // Bootloader mode takes output reports and every other mode feature reports. Write results are
    // not checked, and the queue is cleared after one sweep.
    const bool output_reports = Mode() == DeviceMode::Bootloader;
    for (const Report& report : reportQueue) {
        if (output_reports) {
            handle->WriteOutputReport(report);
        } else {
            handle->SendFeatureReport(report);
        }
    }
    reportQueue.clear();
}

void HeadsetDevice::Pass() {
    const std::uint64_t now = Now();
    const auto handle = Handle();
    if (handle) SendQueued(handle);

    // While disconnected or waiting for camera DFU, a pass only sleeps and tries to reopen.
    if (disconnected || waitingForCameraDfu) {
        Sleep(config_.reconnect_sleep_ms);
        // In the idle window, a reopen is tried once per idle_reopen_seconds. Example: with 6 s
        // and reopenTimer at 100, now 103 skips the attempt and 106 tries. Outside the idle
        // window, each pass tries.
        if (!Handle() && !(ui_.low_activity && !Due(now, reopenTimer, config_.idle_reopen_seconds))) {
            reopenTimer = now;
            OpenAttempt(true);
        }
        // exchange lets only one pass switch to CameraDfu for each wait.
        if (waitingForCameraDfu && DfuCamerasPresent() && waitingForCameraDfu.exchange(0)) {
            SetMode(DeviceMode::CameraDfu);
        }
        return;
    }

    // CameraRemovalTried returns false while the helper asks, so ordinary passes continue until it
    // answers.
    if (uninstallCameraRequest && Mode() == DeviceMode::Normal && CameraRemovalTried()) {
        Sleep(config_.camera_reinit_sleep_ms);
        RestartCameras();
        uninstallCameraRequest = 0;
        return;
    }

    RunPeriodicJobs(now);

    if (handle) {
        ReplyBuffer reply{};
        const int count = handle->Read(reply);
        // A negative read means the headset is gone. The identity texts are cleared so they are
        // fetched again after reopening, and bootloader waiters are released.
        if (count < 0) {
            disconnected = 1;
            firmwareVersion.Set({});
            bootloaderVersion.Set({});
            serial.Set({});
            lighthouseSerial.Set({});
            SetHandle(nullptr);
            WakeBootloaderWaiters();
            ui_.Wake();
            return;
        }
        DispatchReply(reply, count);
    }

    // A configuration read waits for one reply per block: keep the quick pace while it runs,
    // even behind an idle window, and cut an idle sleep short when one begins.
    const bool idle = ui_.low_activity && !ui_.memory_config_busy;
    if (idle) {
        Sleep(config_.idle_pass_sleep_ms, true);
    } else {
        Sleep(config_.active_pass_sleep_ms);
    }
}

bool HeadsetDevice::Elevated() const {
    // A test override replaces the process check.
    return config_.elevated ? config_.elevated() : platform::IsProcessElevated();
}

// True once the camera node's removal has been tried, false while the helper still asks.
bool HeadsetDevice::CameraRemovalTried() {
    switch (cameraRemoval_.load()) {
        case CameraRemoval::Asking:
            return false;
        case CameraRemoval::Answered:
            cameraRemoval_ = CameraRemoval::Idle;
            return true;
        case CameraRemoval::Idle:
            break;
    }
    // No camera node means nothing to remove, which counts as tried.
    const auto node = FindCameraNode("VID_35BD", "PID_0202", config_.sysfs_root);
    if (!node) return true;
    if (Elevated()) {
        platform::RemoveUsbDevice(*node);
        return true;
    }
    // Asking is stored before the helper starts, so a fast helper's Answered cannot be overwritten
    // by it.
    cameraRemoval_ = CameraRemoval::Asking;
    const bool started = cameraHelpers_.Start([this, node = *node] {
        const platform::PrivilegedResult result = ReenumerateCameraThroughHelper(node, config_.sysfs_root);
        cameraRemoval_ = CameraRemoval::Answered;
        WakeDeviceThread();
        // The box holds this thread only: the device thread already has the answer.
        TellCameraNeedsRights(result);
    });
    // If the helper could not start, the state returns to Idle and the removal counts as tried.
    if (started) return false;
    cameraRemoval_ = CameraRemoval::Idle;
    return true;
}

// Each timer moves only when its job is due, and Due compares whole seconds from Now().
void HeadsetDevice::RunPeriodicJobs(std::uint64_t now) {
    const bool normal = Mode() == DeviceMode::Normal;

    if (Due(now, statsTimer, config_.stats_seconds)) {
        // A cycle starts only when the previous one finished (phase 3). A cycle still open at the
        // next due time is abandoned, so the following one starts fresh.
        if (normal && statsPhase == 3 && !ui_.low_activity) {
            statsPhase = 0;
            RequestUsageStat(0);
        } else if (normal) {
            statsPhase = 3;  // unanswered, or met by the idle window: a new cycle starts next time
        }
        statsTimer = now;
    }

    if (Due(now, telemetryTimer, config_.telemetry_seconds)) {
        telemetryLogRequest = 1;
        telemetryTimer = now;
    }

    // The lighthouse serial is fetched only while the model is known and no serial is stored, and
    // only in normal mode. Only text containing "LHR" is kept.
    if (Due(now, lighthouseTimer, config_.lighthouse_seconds) && !GetModelCode().empty() &&
        lighthouseSerial.Get().empty()) {
        if (normal) {
            const std::string found = FetchLighthouseSerial(GetModelCode(), config_.sysfs_root);
            if (found.find("LHR") != std::string::npos) lighthouseSerial.Set(found);
        }
        lighthouseTimer = now;
    }

    if (Due(now, cameraTimer, config_.camera_seconds)) {
        // The camera check runs only for a VO2E headset in normal mode while presence is unknown.
        // After camera_check_limit (default 3) failed listings, presence becomes NotFound. A miss
        // that names a driver leaves both counters as they are.
        if (cameraPresence == 0 && cameraCheckFailures < config_.camera_check_limit &&
            ui_.ModelCode() == "VO2E" && normal) {
            const UsbDeviceMatch match = FindUsbDevice("VID_35BD", "PID_0202", "Ocivex", config_.sysfs_root);
            if (match.found) {
                cameraPresence = static_cast<std::uint32_t>(CameraPresence::Found);
            } else if (match.driver.empty()) {  // "err": the list failed, which proves nothing
                if (++cameraCheckFailures >= config_.camera_check_limit) {
                    cameraPresence = static_cast<std::uint32_t>(CameraPresence::NotFound);
                }
            }
        }
        cameraTimer = now;
    }
}
