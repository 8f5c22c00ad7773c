// The real device thread against the simulated headset and a sysfs tree. The clock is the
// test's: periodic jobs fall due when a test moves it. Sleeps are recorded and last 1 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "device/headset_device.h"
#include "platform/privileged.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Count;
using testsupport::ReplyFault;
using testsupport::SendMethod;
using testsupport::SimIdentity;
using testsupport::SysfsTree;
using testsupport::WaitFor;

// Adds a device at port path 1-4.3 with interface 0; the camera tests below add or omit this entry
// to make the camera present or absent.
void AddCameraTo(SysfsTree& tree) {
    tree.Add(SysfsTree::Device{.name = "1-4.3", .product = "0202", .product_name = "Ocivex"});
    tree.Add(SysfsTree::Interface{
        .device = "1-4.3", .number = 0, .interface_name = "Ocivex", .video_name = "Ocivex"});
}

class DeviceThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { LogFile.Open(log_dir.file("utility.log")); }

    // The thread is joined before the log closes, so its last lines are written. The simulated
    // headset's list of violations must then be empty.
    void TearDown() override {
        Stop();
        LogFile.Close();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }

    // Every hook reads the fixture's members at call time, so a test can change elevated, the
    // clock or on_sleep after the config is built. The device thread calls these hooks from its
    // own thread.
    DeviceThreadConfig Config() {
        DeviceThreadConfig config;
        config.hid = &sim;
        config.ui = &ui;
        config.sysfs_root = sysfs.root();
        config.elevated = [this] { return elevated; };
        // Time moves only when a test calls Advance, and the thread's periodic jobs fall due
        // against this value.
        config.now_seconds = [this] { return clock.load(); };
        // Records each requested length under the mutex and lets a test look in through on_sleep.
        // It then sleeps 1 ms whatever was asked, so long waits cost the test nothing.
        config.sleep_ms = [this](int ms) {
            {
                std::lock_guard lock(sleeps_mutex);
                sleeps.push_back(ms);
            }
            // on_sleep is read on the device thread without a lock, so tests set it before Start.
            if (on_sleep) on_sleep(ms);
            std::this_thread::sleep_for(1ms);
        };
        return config;
    }

    // Returns once threadStarted reads 1; the ASSERT ends the test early if the thread never
    // starts.
    void Start() {
        ui.running = true;
        device = std::make_unique<HeadsetDevice>(Config());
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
    }

    // Safe before any Start, because the join only happens when a device exists.
    void Stop() {
        ui.running = false;
        if (device) device->JoinDeviceThread();
    }

    void Advance(std::uint64_t seconds) { clock += seconds; }

    std::vector<int> TakeSleeps() {
        std::lock_guard lock(sleeps_mutex);
        return std::exchange(sleeps, {});
    }

    std::string LogText() const { return testsupport::ReadText(log_dir.file("utility.log")); }

    // The frame loop's requests until the headset has answered them.
    void FetchVersionAndSerial() {
        // Each poll asks for whichever value is still missing, so a lost reply is simply requested
        // again 5 ms later. The serial is only requested once the version is stored.
        ASSERT_TRUE(WaitFor([&] {
            if (device->firmwareVersion.Get().empty()) {
                device->RequestVersion();
            } else if (device->serial.Get().empty()) {
                device->Enqueue(reports::RequestSerial());
            }
            std::this_thread::sleep_for(5ms);
            return !device->serial.Get().empty();
        }));
    }

    // What the test sent, without the statistics cycle that the thread runs on its own.
    std::vector<testsupport::SentReport> SentByTest() const {
        auto sent = sim.Sent();
        // The letter sits at index 1 of each sent report, and 'Z' is the statistics request, as
        // UsageStatisticsCycle shows.
        std::erase_if(sent, [](const auto& r) { return r.bytes.size() > 1 && r.bytes[1] == 'Z'; });
        return sent;
    }

    bool QueueEmpty() {
        std::lock_guard lock(device->queueMutex);
        return device->reportQueue.empty();
    }

    testsupport::TempDir log_dir;
    testsupport::SimHeadset sim;
    SysfsTree sysfs;
    UiShared ui;
    // Atomic because the device thread reads it while the test thread advances it.
    std::atomic<std::uint64_t> clock{1'000'000};
    std::mutex sleeps_mutex;
    std::vector<int> sleeps;
    std::function<void(int)> on_sleep;
    // True in the base fixture, so camera removal runs in the device thread itself; the user
    // fixture sets it to false.
    bool elevated = true;
    std::unique_ptr<HeadsetDevice> device;
};

// The device thread as a user's program runs it: the camera's removal is the privileged
// helper's, asked for through the test's pkexec.
class DeviceThreadAsUserTest : public DeviceThreadTest {
  protected:
    // Puts the fake pkexec's folder first in PATH so that the helper call reaches it. The camera
    // is added to the tree and the headset plugged in its normal identity before any test starts
    // the thread.
    void SetUp() override {
        DeviceThreadTest::SetUp();
        elevated = false;
        env.Set("PATH", pkexec.folder().string() + ":/usr/bin:/bin");
        platform::SetPrivilegedHelper("/opt/o/OrluneHID");
        AddCameraTo(sysfs);
        sim.Plug(SimIdentity::Normal);
    }
    // Order matters here. StopPrivileged ends any pending helper call so the join in the base
    // TearDown cannot hang; ResumePrivileged then lets later tests call the helper again, and the
    // helper path goes back to its default.
    void TearDown() override {
        platform::StopPrivileged();  // a hanging call must not outlive the test
        DeviceThreadTest::TearDown();
        platform::ResumePrivileged();
        platform::SetPrivilegedHelper({});
    }

    // True if any sent report begins with the given bytes; the sent copy may be longer.
    bool SimGot(const Report& report) const {
        for (const auto& sent : sim.Sent())
            if (sent.bytes.size() >= report.size() && std::equal(report.begin(), report.end(), sent.bytes.begin()))
                return true;
        return false;
    }

    testsupport::ScopedEnv env;
    testsupport::FakePkexec pkexec{log_dir.path() / "bin"};
};

TEST_F(DeviceThreadTest, StartWithoutAHeadset) {
    Start();
    EXPECT_EQ(device->Mode(), DeviceMode::None);
    EXPECT_EQ(device->disconnected, 1);
    EXPECT_EQ(sim.InitCalls(), 1);
    const auto attempts = sim.OpenAttempts();
    // Later passes may add more attempts, so only the first three are checked. They follow the
    // order that OpensWhicheverIdentityIsPresentInOrder pairs with the normal, bootloader and
    // fault identities.
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_EQ(std::vector<std::uint16_t>(attempts.begin(), attempts.begin() + 3),
              (std::vector<std::uint16_t>{0x0101, 0x4004, 0x1001}));
}

TEST_F(DeviceThreadTest, StartWithOnlyTheDfuCameras) {
    sysfs.Add(SysfsTree::Device{.name = "1-4.3", .product = "0282"});
    // The mode as the start steps leave it, seen at the first pass's wait.
    std::atomic<int> mode_after_start{-1};
    // Runs on every sleep, but compare_exchange stores only the first mode seen, so later passes
    // cannot overwrite it. device is already set by then, because make_unique returns before
    // StartDeviceThread.
    on_sleep = [&](int) {
        int unset = -1;
        mode_after_start.compare_exchange_strong(unset, static_cast<int>(device->mode.load()));
    };
    Start();
    ASSERT_TRUE(WaitFor([&] { return mode_after_start != -1; }));
    // With only the DFU cameras present, the start steps choose the camera DFU mode while the
    // headset itself stays disconnected.
    EXPECT_EQ(mode_after_start, static_cast<int>(DeviceMode::CameraDfu));
    EXPECT_EQ(device->disconnected, 1);
}

TEST_F(DeviceThreadTest, OpensWhicheverIdentityIsPresentInOrder) {
    const struct {
        SimIdentity identity;
        DeviceMode mode;
        std::vector<std::uint16_t> attempts;
    } rows[] = {
        {SimIdentity::Normal, DeviceMode::Normal, {0x0101}},
        {SimIdentity::Bootloader, DeviceMode::Bootloader, {0x0101, 0x4004}},
        {SimIdentity::Fault, DeviceMode::Fault, {0x0101, 0x4004, 0x1001}},
    };
    // Each row restarts the thread with fresh records, so the attempts list shows how far down the
    // order the thread went before it opened the plugged identity.
    for (const auto& row : rows) {
        Stop();
        sim.ClearRecords();
        sim.Plug(row.identity);
        Start();
        EXPECT_EQ(device->Mode(), row.mode);
        EXPECT_EQ(device->disconnected, 0);
        EXPECT_EQ(sim.OpenAttempts(), row.attempts);
    }
}

TEST_F(DeviceThreadTest, QueueSendsInOrderAndEmpties) {
    sim.Plug(SimIdentity::Normal);
    Start();
    {
        // Appended under one lock so that they go out in one send.
        std::lock_guard lock(device->queueMutex);
        // F, I, L and d are queued together, then F once more through SetFanSpeed. The last fan
        // value, 35, is the one the simulated headset keeps.
        device->reportQueue.push_back(reports::SetFanSpeed(70));
        device->reportQueue.push_back(reports::SetBrightness(BrightnessRaw(100)));
        device->reportQueue.push_back(reports::SetLedColour(1, 0, 0.5f));
        device->reportQueue.push_back(reports::SetRefreshRate(1));
    }
    device->SetFanSpeed(35);
    // SentByTest drops the 'Z' statistics requests the thread sends in between, so exactly five
    // reports remain.
    ASSERT_TRUE(WaitFor([&] { return SentByTest().size() == 5; }));
    const auto sent = SentByTest();
    const std::vector<char> letters{'F', 'I', 'L', 'd', 'F'};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes[1], letters[i]);
        EXPECT_EQ(sent[i].method, SendMethod::Feature);
    }
    // Waits for the queue to drain and for the statistics cycle to be idle before reading the
    // simulated headset's data.
    EXPECT_TRUE(WaitFor([&] { return QueueEmpty() && device->statsPhase == 3; }));
    const auto data = sim.Data();
    EXPECT_EQ(data.fanPercent, 35);
    EXPECT_EQ(data.brightnessRaw, 266);
    // Colour components arrive scaled to 0 to 255: 1 becomes 255 and 0.5 becomes 127.
    EXPECT_EQ(data.led, (std::array<int, 3>{255, 0, 127}));
    EXPECT_EQ(data.refreshCode, 1);
}

TEST_F(DeviceThreadTest, ReportsQueuedWithoutAHandleLeaveAfterTheNextOpen) {
    Start();
    device->RequestVersion();
    ASSERT_TRUE(WaitFor([&] { return sim.OpenAttempts().size() >= 9; }));  // three reopen passes
    // Without a handle the version request stays queued instead of being dropped.
    EXPECT_FALSE(QueueEmpty());
    device->expectBootloaderVersion = 1;
    sim.Plug(SimIdentity::Bootloader);
    // expectBootloaderVersion makes the reply count as a bootloader version. The queued request
    // goes out once after the open, and in the bootloader identity it goes as an output report
    // rather than a feature report.
    ASSERT_TRUE(WaitFor([&] { return !device->bootloaderVersion.Get().empty(); }));
    EXPECT_EQ(device->bootloaderVersion.Get(), "BL 2.1");
    const auto sent = sim.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, SendMethod::Output);
}

TEST_F(DeviceThreadTest, VersionThenSerialAreRequestedAndStored) {
    sim.Plug(SimIdentity::Normal);
    sim.InjectFault('*', ReplyFault::Drop);  // the first answer is lost; the request repeats
    sim.InjectFault('&', ReplyFault::Duplicate);
    Start();
    FetchVersionAndSerial();
    EXPECT_EQ(device->firmwareVersion.Get(), "1.4.12");
    EXPECT_EQ(device->serial.Get(), "VO2E00001234");
    // In this case the model code is the serial's first four characters: VO2E00001234 gives VO2E.
    EXPECT_EQ(device->GetModelCode(), "VO2E");
    // At least two version requests show that the dropped answer was asked for again.
    EXPECT_GE(sim.SentWithLetter('*').size(), 2u);
    const auto sent = SentByTest();
    EXPECT_EQ(sent.front().bytes, reports::RequestVersion());
    EXPECT_EQ(sent.back().bytes, reports::RequestSerial());
}

TEST_F(DeviceThreadTest, UsageStatisticsCycle) {
    sim.Plug(SimIdentity::Normal);
    Start();
    // usageStats[2] leaves -1 only when the last of the three replies is stored, so all three
    // values are in by then.
    ASSERT_TRUE(WaitFor([&] { return device->usageStats[2] != -1; }));
    EXPECT_EQ(device->usageStats[0], 70);
    EXPECT_EQ(device->usageStats[1], 12340);
    EXPECT_EQ(device->usageStats[2], 560);
    EXPECT_EQ(sim.SentWithLetter('Z'),
              (std::vector<std::vector<std::uint8_t>>{
                  reports::RequestUsageStat(0), reports::RequestUsageStat(1), reports::RequestUsageStat(2)}));
    // The next cycle waits for the 5 s timer.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sim.SentWithLetter('Z').size(), 3u);

    // An unanswered cycle is dropped at the next tick, and a new one starts at the tick after.
    sim.InjectFault('Z', ReplyFault::Drop);
    Advance(5);
    ASSERT_TRUE(WaitFor([&] { return sim.SentWithLetter('Z').size() == 4; }));
    std::this_thread::sleep_for(20ms);
    // Phase 0 is the unanswered cycle still open. The next tick closes it and reaches phase 3
    // without a new request; only the tick after that sends three more, giving 4 + 3 = 7.
    EXPECT_EQ(device->statsPhase, 0u);
    Advance(5);
    ASSERT_TRUE(WaitFor([&] { return device->statsPhase == 3; }));
    EXPECT_EQ(sim.SentWithLetter('Z').size(), 4u);
    Advance(5);
    ASSERT_TRUE(WaitFor([&] { return sim.SentWithLetter('Z').size() == 7 && device->statsPhase == 3; }));
}

TEST_F(DeviceThreadTest, NoStatisticsBehindAnIdleWindow) {
    sim.Plug(SimIdentity::Normal);
    ui.low_activity = true;
    Start();
    for (int i = 0; i < 3; ++i) {
        Advance(5);
        std::this_thread::sleep_for(10ms);
    }
    // With low_activity set, three 5 s ticks pass without any statistics request, and the phase
    // stays at 3.
    EXPECT_TRUE(sim.SentWithLetter('Z').empty());
    EXPECT_EQ(device->statsPhase, 3u);
}

TEST_F(DeviceThreadTest, TelemetryLineOncePerPeriod) {
    sim.Plug(SimIdentity::Normal);
    // A 1 ms telemetry period floods the thread with readings, yet only one line is logged until
    // the clock moves 15 s.
    sim.SetTelemetryPeriod(1ms);
    Start();
    ASSERT_TRUE(WaitFor([&] { return Count(LogText(), "\"FanDuty\":7600") == 1; }));
    // More than 50 reads show that many readings arrived after the first line without another line
    // being written.
    ASSERT_TRUE(WaitFor([&] { return sim.Reads() > 50; }));
    EXPECT_EQ(Count(LogText(), "\"FanDuty\":"), 1);
    Advance(15);
    ASSERT_TRUE(WaitFor([&] { return Count(LogText(), "\"FanDuty\":") == 2; }));
    EXPECT_NE(LogText().find(
                  "\"FanDuty\":7600,\"MainboardT\":45.85,\"DisplayLeftT\":310.5,\"DisplayRightT\":311\n"),
              std::string::npos);

    // While the fan test runs, each RPM reading is kept as a sample and logged.
    ui.fan_test_running = true;
    ASSERT_TRUE(WaitFor([&] { return device->rpmSamples.Get().size() >= 3; }));
    EXPECT_EQ(device->rpmSamples.Get()[0], 7600u);
    EXPECT_NE(LogText().find("| Collecting RPM sample: 7600\n"), std::string::npos);
}

TEST_F(DeviceThreadTest, IdlePaceVersusActivePace) {
    sim.Plug(SimIdentity::Normal);
    Start();
    // The pass-end sleeps once a change has been seen (the first may still be an older pass's).
    auto next_sleeps = [&] {
        TakeSleeps();
        std::vector<int> seen;
        EXPECT_TRUE(WaitFor([&] {
            const auto more = TakeSleeps();
            seen.insert(seen.end(), more.begin(), more.end());
            return seen.size() >= 6;
        }));
        // Six sleeps are gathered and the first two discarded, because they may belong to passes
        // begun before the setting changed. All four that are kept must show the new pace.
        return std::vector<int>(seen.begin() + 2, seen.begin() + 6);
    };
    EXPECT_EQ(next_sleeps(), std::vector<int>(4, 1));
    ui.low_activity = true;
    EXPECT_EQ(next_sleeps(), std::vector<int>(4, 1000));
    // A configuration read in progress keeps the quick pace.
    ui.memory_config_busy = true;
    EXPECT_EQ(next_sleeps(), std::vector<int>(4, 1));
}

TEST_F(DeviceThreadTest, IdleWindowThrottlesReopening) {
    ui.low_activity = true;
    Start();
    ASSERT_TRUE(WaitFor([&] { return sim.OpenAttempts().size() == 6; }));  // start, then one reopen
    std::this_thread::sleep_for(20ms);
    // Each pass tries three identities, so 6 attempts mean two passes. With low_activity set, no
    // third pass comes until the test clock advances 6 s.
    EXPECT_EQ(sim.OpenAttempts().size(), 6u);
    Advance(6);
    ASSERT_TRUE(WaitFor([&] { return sim.OpenAttempts().size() == 9; }));
    // Plugging alone is not enough while idle; the open waits for the next allowed reopen.
    sim.Plug(SimIdentity::Normal);
    Advance(6);
    ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::Normal; }));
}

TEST_F(DeviceThreadTest, CameraCheckCountsOnlyRealAbsences) {
    // With model VO2E and no camera in the tree, the first check counts one failure.
    ui.SetModelCode("VO2E");
    sim.Plug(SimIdentity::Normal);
    Start();
    ASSERT_TRUE(WaitFor([&] { return device->cameraCheckFailures == 1; }));

    // A failed listing proves nothing.
    sysfs.BreakListing();
    // Each 4 s tick runs a check that cannot list devices. The error is logged every time, but the
    // failure count stays at 1.
    for (int i = 0; i < 3; ++i) {
        Advance(4);
        ASSERT_TRUE(
            WaitFor([&] { return Count(LogText(), "Failed to get device info list. (0x3)") == i + 1; }));
    }
    EXPECT_EQ(device->cameraCheckFailures, 1);
    sysfs.RepairListing();

    Advance(4);
    // With the listing repaired and still no camera, the count rises. The third absence sets
    // cameraPresence to 2 and ends the checks.
    ASSERT_TRUE(WaitFor([&] { return device->cameraCheckFailures == 2; }));
    EXPECT_EQ(device->cameraPresence, 0u);
    Advance(4);
    ASSERT_TRUE(WaitFor([&] { return device->cameraPresence == 2; }));
    EXPECT_EQ(device->cameraCheckFailures, 3);

    // No more checks after the third absence, even with the camera back.
    AddCameraTo(sysfs);
    Advance(4);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device->cameraPresence, 2u);
}

TEST_F(DeviceThreadTest, CameraCheckFindsTheCameraOnlyForTheEyeTrackingEdition) {
    AddCameraTo(sysfs);
    sim.Plug(SimIdentity::Normal);
    // With model VO2 the check does not report the camera even though it is present. Switching the
    // model code to VO2E lets the next tick find it without counting a failure.
    ui.SetModelCode("VO2");
    Start();
    Advance(4);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device->cameraPresence, 0u);
    ui.SetModelCode("VO2E");
    Advance(4);
    ASSERT_TRUE(WaitFor([&] { return device->cameraPresence == 1; }));
    EXPECT_EQ(device->cameraCheckFailures, 0);
}

TEST_F(DeviceThreadTest, LighthouseSerialKeptOnlyWhenItHoldsLhr) {
    sysfs.Add(SysfsTree::Device{.name = "1-4.1.1", .product = "0101", .product_name = "Orlune"});
    sysfs.Add(SysfsTree::Device{.name = "1-4.2", .vendor = "28de", .product = "2300", .serial = "ABC-123"});
    sim.Plug(SimIdentity::Normal);
    Start();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Count(LogText(), "Fetching lighthouse serial."), 0);  // no model code yet
    FetchVersionAndSerial();  // the timer was left alone while there was no model code: due at once
    ASSERT_TRUE(WaitFor([&] { return Count(LogText(), "Fetching lighthouse serial.") == 1; }));
    std::this_thread::sleep_for(10ms);
    // ABC-123 holds no LHR, so nothing is kept.
    EXPECT_EQ(device->lighthouseSerial.Get(), "");

    testsupport::WriteText(sysfs.Devices() / "1-4.2" / "serial", "LHR-9F8E7D6C\n");
    std::this_thread::sleep_for(10ms);
    // Rewriting the serial file triggers nothing by itself; the fetch runs on its 5 s timer.
    EXPECT_EQ(Count(LogText(), "Fetching lighthouse serial."), 1);  // tried again only 5 s later
    Advance(5);
    ASSERT_TRUE(WaitFor([&] { return !device->lighthouseSerial.Get().empty(); }));
    EXPECT_EQ(device->lighthouseSerial.Get(), "LHR-9F8E7D6C");
    Advance(5);
    std::this_thread::sleep_for(10ms);
    // A kept serial does not stop the timer, so the fetch runs again 5 s later.
    EXPECT_EQ(Count(LogText(), "Fetching lighthouse serial."), 2);
}

TEST_F(DeviceThreadTest, UnplugThenReplugInBootloaderAndInFault) {
    sim.Plug(SimIdentity::Normal);
    Start();
    FetchVersionAndSerial();
    device->cameraFirmwareRevision.Set("105");
    device->lighthouseSerial.Set("LHR-1");

    sim.ClearRecords();
    device->Restart();  // the headset drops off and comes back in its bootloader
    ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::Bootloader; }));
    // The restart clears the version, the serial and the lighthouse serial but keeps the camera
    // firmware revision. The reopen stops at the second identity, 0x4004.
    EXPECT_EQ(device->firmwareVersion.Get(), "");
    EXPECT_EQ(device->serial.Get(), "");
    EXPECT_EQ(device->lighthouseSerial.Get(), "");
    EXPECT_EQ(device->cameraFirmwareRevision.Get(), "105");
    const auto attempts = sim.OpenAttempts();
    EXPECT_EQ(std::vector<std::uint16_t>(attempts.end() - 2, attempts.end()),
              (std::vector<std::uint16_t>{0x0101, 0x4004}));

    device->expectBootloaderVersion = 1;
    device->RequestVersion();
    ASSERT_TRUE(WaitFor([&] { return !device->bootloaderVersion.Get().empty(); }));
    device->BootloaderErase(1, 0x404000);
    // The erase is answered by setting bootloaderAck, with a status of 0.
    ASSERT_TRUE(WaitFor([&] { return device->bootloaderAck == 1; }));
    EXPECT_EQ(device->bootloaderStatus, 0u);

    sim.Unplug();
    // The flag comes before the versions are cleared: what is checked is waited for.
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 1 && device->bootloaderVersion.Get().empty(); }));
    sim.Plug(SimIdentity::Fault);
    ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::Fault; }));
    // Reopening in the fault identity clears the flag again.
    EXPECT_EQ(device->disconnected, 0);
}

TEST_F(DeviceThreadTest, CrashFetchSurvivesFaultyReplies) {
    sim.Plug(SimIdentity::Fault);
    sim.InjectFault('T', ReplyFault::Malformed);  // a length byte of 255
    sim.InjectFault('S', ReplyFault::Malformed);  // register set 255: asked again
    Start();
    device->crashFetchState = CrashFetchVersion;
    device->CrashFetchStep();
    ASSERT_TRUE(WaitFor([&] { return device->crashFetchState == CrashFetchDone; }));
    const CrashDump& dump = device->crashDump;
    EXPECT_EQ(dump.version, "F1.0");
    // A length of 255 is not taken as it stands; the name is cut to 62 bytes.
    EXPECT_EQ(dump.taskName.size(), 62u);
    ASSERT_EQ(dump.regions.size(), 1u);
    EXPECT_EQ(dump.regions[0].name, "stack");
    ASSERT_EQ(dump.buffers[0].size(), 0x46u);
    for (std::size_t i = 0; i < dump.buffers[0].size(); ++i)
        ASSERT_EQ(dump.buffers[0][i], static_cast<std::uint8_t>(i));
    EXPECT_EQ(dump.regs[52], 0x4007u);
}

TEST_F(DeviceThreadTest, CameraReinitialisationRemovesTheNodeWaitsThenRestartsTheCameras) {
    AddCameraTo(sysfs);  // with root: removed by the device thread itself
    sim.Plug(SimIdentity::Bootloader);
    std::atomic<bool> removed_before_wait{false}, restart_before_wait{true};
    // Samples the state at the 2000 ms sleep, the wait between removing the camera node and
    // restarting the cameras. restart_before_wait starts true, so a wait that never comes fails
    // the check.
    on_sleep = [&](int ms) {
        if (ms != 2000) return;
        removed_before_wait = sysfs.Authorized("1-4.3") == "1";
        restart_before_wait = !sim.SentWithLetter('C').empty();
    };
    Start();
    device->uninstallCameraRequest = 1;
    std::this_thread::sleep_for(20ms);  // nothing happens outside the normal identity
    EXPECT_EQ(sysfs.Authorized("1-4.3"), "1\n");
    EXPECT_EQ(device->uninstallCameraRequest, 1);

    sim.Plug(SimIdentity::Normal);
    // Once the headset is in its normal identity the pending request runs: the node is removed,
    // the thread waits, then sends the 'C' restart once.
    ASSERT_TRUE(
        WaitFor([&] { return device->uninstallCameraRequest == 0 && !sim.SentWithLetter('C').empty(); }));
    EXPECT_TRUE(removed_before_wait);
    EXPECT_FALSE(restart_before_wait);
    EXPECT_EQ(sim.Data().cameraRestarts, 1);
    EXPECT_NE(LogText().find("| Got camera device. Uninstalling\n"), std::string::npos);
}

// While the user has pkexec's authentication dialog open, the headset is served as ever:
// reports go out and replies come in. The program's stop ends the call and the thread at once.
TEST_F(DeviceThreadAsUserTest, CameraReinitialisationLeavesTheHeadsetServedWhileTheUserIsAsked) {
    // The fake pkexec never exits, so the helper call stays pending for the whole test.
    pkexec.Answer(testsupport::FakePkexec::kNeverAnswers);
    Start();
    device->uninstallCameraRequest = 1;
    // Waits until the fake pkexec has been started and is blocked waiting.
    ASSERT_TRUE(WaitFor([&] { return pkexec.Waiting(); }, 30s));
    const std::pair<const char*, Report> served[] = {
        {"brightness", reports::SetBrightness(0x0123)},
        {"fan", reports::SetFanSpeed(40)},
        {"LED", reports::SetLedColour(1.0f, 0.5f, 0.0f)},
        {"version", reports::RequestVersion()},
    };
    // Each report queued during the pending call must still reach the simulated headset.
    for (const auto& [name, report] : served) {
        SCOPED_TRACE(name);
        device->Enqueue(report);
        EXPECT_TRUE(WaitFor([&] { return SimGot(report); }));
    }
    EXPECT_TRUE(WaitFor([&] { return !device->firmwareVersion.Get().empty(); })) << "replies are read";
    // The request stays set, and no 'C' restart goes out while the call has no answer.
    EXPECT_EQ(device->uninstallCameraRequest, 1);
    EXPECT_TRUE(sim.SentWithLetter('C').empty()) << "no restart before the answer";

    // The thread is stopped by clearing running and calling StopPrivileged together. The join must
    // return within 2 s instead of waiting for pkexec, and the stop must appear in the log.
    const auto stopping = std::chrono::steady_clock::now();
    ui.running = false;
    platform::StopPrivileged();
    device->JoinDeviceThread();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_TRUE(WaitFor([&] { return pkexec.AllEnded(); }));  // what pkexec started dies a moment later
    EXPECT_NE(LogText().find("| Camera reinitialisation stopped as the program ends: "), std::string::npos)
        << LogText();
}

// The helper's answer reaches the device thread, which then restarts the cameras after its
// wait, whatever the answer; a refusal is logged (its box is the helper thread's).
TEST_F(DeviceThreadAsUserTest, CameraReinitialisationGoesOnWithTheHelpersAnswer) {
    struct Case {
        const char* answer;
        const char* logged;  // empty: nothing logged about the helper
    };
    // Exit 0 logs nothing about the helper, while 126 and 2 each log their own line. The cameras
    // restart once in every case.
    for (const Case c : {Case{"exit 0", ""}, Case{"exit 126", "| Camera reinitialisation not authorised: "},
                         Case{"exit 2", "| Camera reinitialisation refused by the helper: "}}) {
        SCOPED_TRACE(c.answer);
        pkexec.Answer(c.answer);
        Start();
        // The restart count is taken before the request, because the simulated headset carries its
        // count across the three cases.
        const auto restarts = sim.Data().cameraRestarts;
        device->uninstallCameraRequest = 1;
        ASSERT_TRUE(WaitFor([&] { return device->uninstallCameraRequest == 0; }, 30s));
        EXPECT_TRUE(pkexec.Started());
        EXPECT_TRUE(WaitFor([&] { return sim.Data().cameraRestarts == restarts + 1; }));
        if (*c.logged) {
            EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
        }
        Stop();
    }
    // Across the whole log, only the two refusals write a line with this prefix.
    EXPECT_EQ(testsupport::Count(LogText(), "| Camera reinitialisation "), 2) << LogText();
}

TEST_F(DeviceThreadTest, ForcedReconnectKeepsTheNormalModeDespiteDfuCameras) {
    sim.Plug(SimIdentity::Normal);
    Start();
    // The DFU cameras appear while the headset is open in its normal identity.
    sysfs.Add(SysfsTree::Device{.name = "1-4.3", .product = "0282"});
    device->ForceReconnect();
    // The reopen clears the flag before it sets the mode, and the skip last of all, after the
    // mode is decided.
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 0 && device->skipDfuCheckOnReconnect == 0; }));
    EXPECT_EQ(device->Mode(), DeviceMode::Normal);

    // A reopen after a loss looks for the DFU cameras again.
    sim.Plug(SimIdentity::Normal);
    // Plugging again counts as a loss and a reopen, so the DFU check runs and finds the cameras.
    ASSERT_TRUE(
        WaitFor([&] { return device->Mode() == DeviceMode::CameraDfu && device->disconnected == 0; }));
}

TEST_F(DeviceThreadTest, WaitingForDfuCamerasSendsButDoesNotRead) {
    sim.Plug(SimIdentity::Normal);
    Start();
    // Passes that wait for the cameras sleep the reconnect wait of 1000 ms.
    auto waiting_passes = [&](int n) {
        int seen = 0;
        return WaitFor([&] {
            const auto sleeps_now = TakeSleeps();
            seen += static_cast<int>(std::count(sleeps_now.begin(), sleeps_now.end(), 1000));
            return seen >= n;
        });
    };
    // While waitingForCameraDfu is set, each pass sleeps the reconnect wait.
    device->waitingForCameraDfu = 1;
    ASSERT_TRUE(waiting_passes(1));
    const int reads = sim.Reads();
    device->EnterCameraDfu();
    ASSERT_TRUE(WaitFor([&] { return sim.Data().cameraDfuSwitches == 1; }));
    ASSERT_TRUE(waiting_passes(3));
    // The switch is sent, but no reply is read during the three waiting passes.
    EXPECT_EQ(sim.Reads(), reads);
    sysfs.Add(SysfsTree::Device{.name = "1-4.3", .product = "0282"});
    ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::CameraDfu; }));
    // Finding the DFU cameras ends the wait and clears the flag.
    EXPECT_EQ(device->waitingForCameraDfu, 0);
}

TEST_F(DeviceThreadTest, ForcedReconnectStormFromAnotherThread) {
    sim.Plug(SimIdentity::Normal);
    sim.SetTelemetryPeriod(1ms);
    Start();
    // Two hundred forced reconnects and version requests arrive from the test thread about every
    // 100 µs, with telemetry each millisecond. The thread must still end up connected with a
    // version stored.
    for (int i = 0; i < 200; ++i) {
        device->ForceReconnect();
        device->RequestVersion();
        std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 0 && !device->firmwareVersion.Get().empty(); }));
}

// From inside its longest sleeps (idle with a headset, reconnecting without one), the thread
// ends as soon as it is joined, not when the sleep is over.
TEST(DeviceThreadShutdown, EndsFromItsLongestWaits) {
    for (const bool plugged : {true, false}) {
        testsupport::SimHeadset sim;
        if (plugged) sim.Plug(testsupport::SimIdentity::Normal);
        SysfsTree sysfs;
        UiShared ui;
        ui.running = true;
        ui.low_activity = true;
        DeviceThreadConfig config;
        config.hid = &sim;
        config.ui = &ui;
        config.sysfs_root = sysfs.root();
        // Both long sleeps are 600,000 ms, ten minutes, so the 60 s bound holds only if the join
        // cuts the sleep short. Plugged and idle, the thread is in its idle pass sleep; unplugged,
        // it is in its reconnect sleep.
        config.idle_pass_sleep_ms = 600'000;
        config.reconnect_sleep_ms = 600'000;
        HeadsetDevice device(config);
        device.StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device.threadStarted == 1; }));
        std::this_thread::sleep_for(50ms);
        ui.running = false;
        const auto started = std::chrono::steady_clock::now();
        device.JoinDeviceThread();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "plugged " << plugged;
        // After the join the thread object is no longer joinable.
        EXPECT_FALSE(device.deviceThread.joinable());
    }
}

}  // namespace
