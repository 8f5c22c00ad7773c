// The verified memory-configuration write, the save of the settings and the restore of a
// backup, end to end: the real device thread against the simulated headset's area.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "device/memory_config.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Count;
using testsupport::ReplyFault;
using testsupport::SimConfigArea;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// The serial the tests wait for after start; the backup file name below follows the
// prefix_serial.json rule checked in the file-name test.
constexpr char kSerial[] = "VO2E00001234";
constexpr char kBackupName[] = "headset_memory_backup_VO2E00001234.json";

// Copies the characters of the string as raw bytes, with no terminator.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The factory area with some entries changed in place (or appended).
SimConfigArea::Entries With(SimConfigArea::Entries entries, const SimConfigArea::Entries& changes) {
    // Each change replaces the first entry with its tag in place, or is appended if none has that
    // tag, so the order of a change list only matters for tags new to the area.
    for (const auto& [tag, value] : changes) {
        auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == tag; });
        if (found != entries.end()) {
            found->second = value;
        } else {
            entries.emplace_back(tag, value);
        }
    }
    return entries;
}

// Each test runs a real device thread against the simulated headset, inside a temporary directory
// so backups and the log stay local.
class MemoryConfigWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log goes into the temporary directory because tests count its lines to tell timeouts
        // and backup writes apart.
        LogFile.Open(dir.file("utility.log"));
        sim.Plug(SimIdentity::Normal);
        // An empty fan-generation table means generation 1 for the test serial unless a row sets
        // it.
        state.hmd_fan_gen.clear();
    }

    void TearDown() override {
        // The thread is joined before the log closes so its last lines are written; then the
        // simulator must have seen no protocol violations and no configuration job may still be
        // marked busy.
        Stop();
        LogFile.Close();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        EXPECT_FALSE(ui.memory_config_busy);
    }

    DeviceThreadConfig Config() { return testsupport::SimDeviceConfig(sim, ui, sysfs); }

    void Start(DeviceThreadConfig config) {
        // Running is set before the thread starts, since Stop ends the thread by clearing it.
        ui.running = true;
        device = std::make_unique<HeadsetDevice>(std::move(config));
        device->StartDeviceThread();
        // Waits until the thread reports it has started, so later enqueues reach a live loop.
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
    }

    // Started, with the serial known as the frame loop would have fetched it.
    void StartWithSerial(DeviceThreadConfig config) {
        Start(std::move(config));
        ASSERT_TRUE(testsupport::WaitForSerial(*device, kSerial));
    }
    void StartWithSerial() { StartWithSerial(Config()); }

    void Stop() {
        ui.running = false;
        // Clearing the flag first lets the loop leave before the join; a test that never started a
        // device only clears the flag.
        if (device) device->JoinDeviceThread();
    }

    void SetArea(const SimConfigArea::Entries& entries) {
        // Replaces the simulated headset's whole area with the image built from these entries.
        sim.Update([&](auto& d) { d.config.SetImage(SimConfigArea::Build(entries)); });
    }
    SimConfigArea::Entries Area() const { return sim.Data().config.entries(); }
    // Each completed write of the area counts one commit; two saves give two.
    int Commits() const { return sim.Data().config.commits(); }

    // The queue is sent in order, so a report queued after the write has gone out after it.
    void WaitUntilSent() {
        // Each call uses a new refresh code, counting up from 101, so a code left by an earlier
        // call cannot satisfy the wait.
        const std::uint8_t marker = ++marker_;
        device->Enqueue(reports::SetRefreshRate(marker));
        ASSERT_TRUE(WaitFor([&] { return sim.Data().refreshCode == marker; }));
    }
    std::uint8_t marker_ = 100;

    std::string LogText() const { return testsupport::ReadText(dir.file("utility.log")); }

    testsupport::TempDir dir;
    // Running inside the temporary directory makes backups written under a relative name land
    // there, where kBackupName finds them.
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    UiShared ui;
    UI_Run_State state;
    std::unique_ptr<HeadsetDevice> device;
    // The simulator's default area, the base against which expected areas are built with With.
    const SimConfigArea::Entries factory = SimConfigArea().entries();
};

TEST_F(MemoryConfigWriteTest, SaveWritesTheSettingsKeepsTheHeadsetsTextsAndBacksUpOnce) {
    StartWithSerial();
    state.color_r = 1.0f;
    state.color_g = 0.5f;
    state.color_b = 0.0f;
    state.fan_speed = 70;
    state.brightness = 50;
    state.prox_offset = -3;
    state.sleep_enabled = true;
    // Expected values: colour 1.0, 0.5, 0.0 becomes 255, 127, 0 under tag 2; fan 70 is stored as
    // is; the proximity offset -3 is the little-endian 16-bit 0xFFFD; idle sleep on is 1.
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 1);
    WaitUntilSent();
    EXPECT_EQ(Area(),
              With(factory, {{2, {255, 127, 0}}, {3, {70}}, {10, {158, 0}}, {14, {0xFD, 0xFF}}, {15, {1}}}));

    // Blocks read in order, then the whole area written, then closed.
    std::string letters;
    std::vector<int> blocks;
    for (const auto& r : sim.Sent()) {
        // Only memory-configuration reports count; byte 0 is the report ID, so the letter is byte
        // 1.
        if (r.bytes[1] != 'U' && r.bytes[1] != 'W' && r.bytes[1] != 'V') continue;
        letters += static_cast<char>(r.bytes[1]);
        if (r.bytes.size() > 2) blocks.push_back(r.bytes[2]);
    }
    // One save reads all 16 blocks, writes all 16 and closes once with 'V'.
    EXPECT_EQ(letters, std::string(16, 'U') + std::string(16, 'W') + "V");
    // The 'V' report carries no block index, so the list holds 0 to 15 for the reads and again for
    // the writes.
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], static_cast<int>(i % 16));

    // The backup holds the area as read before the write.
    EXPECT_EQ(testsupport::ReadText(kBackupName),
              testsupport::ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/memory_backup_factory.json"));

    // A second save changes the headset but never the backup.
    state.fan_speed = 90;
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 1);
    WaitUntilSent();
    // The fifth entry of the factory area is tag 3; the new fan speed replaced it in place.
    EXPECT_EQ(Area()[4], (std::pair<std::uint8_t, std::vector<std::uint8_t>>{3, {90}}));
    EXPECT_EQ(testsupport::ReadText(kBackupName),
              testsupport::ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/memory_backup_factory.json"));
    // The backup file exists after the first save, so the second save does not write it again, and
    // only one backup line is logged.
    EXPECT_EQ(Count(LogText(), "Writing backup to: headset_memory_backup_VO2E00001234.json"), 1);
    EXPECT_EQ(Commits(), 2);
}

// Each row sets a few fields on a fresh state and checks the single entry they control after a
// save.
TEST_F(MemoryConfigWriteTest, SavedValuesPerSetting) {
    StartWithSerial();
    const struct {
        const char* name;
        void (*set)(UI_Run_State&);
        std::uint8_t tag;
        std::vector<std::uint8_t> value;
    } rows[] = {
        {"generation 2 halves the fan",
         [](auto& s) {
             s.hmd_fan_gen[kSerial] = 2;
             // Generation 2 stores half the fan speed, rounded down: 80 gives 40 and 75 gives 37.
             s.fan_speed = 80;
         },
         3,
         {40}},
        {"generation 2 odd fan",
         [](auto& s) {
             s.hmd_fan_gen[kSerial] = 2;
             s.fan_speed = 75;
         },
         3,
         {37}},
        {"overdrive top",
         [](auto& s) {
             s.overdrive = true;
             // In overdrive, tag 10 holds a little-endian 16-bit value: {0x1E, 0x02} is 542 for
             // 150, and {0x94, 0x01} in a later row is 404 for 125 while the plain brightness is
             // ignored.
             s.overdrive_brightness = 150;
         },
         10,
         {0x1E, 0x02}},
        {"overdrive bottom",
         [](auto& s) {
             s.overdrive = true;
             s.overdrive_brightness = 101;
         },
         10,
         {0x0F, 0x01}},
        {"brightness ignored in overdrive",
         [](auto& s) {
             s.overdrive = true;
             s.brightness = 0;
             s.overdrive_brightness = 125;
         },
         10,
         {0x94, 0x01}},
        {"lowest brightness", [](auto& s) { s.brightness = -20; }, 10, {6, 0}},
        {"colour out of range",
         [](auto& s) {
             // Colour components are clamped to 0..1 and scaled by 255 with truncation: 2.0 gives
             // 255, -1.0 gives 0, 0.999 gives 254.
             s.color_r = 2.0f;
             s.color_g = -1.0f;
             s.color_b = 0.999f;
         },
         2,
         {255, 0, 254}},
        {"proximity offset", [](auto& s) { s.prox_offset = 500; }, 14, {0xF4, 0x01}},
        {"idle sleep off", [](auto& s) { s.sleep_enabled = false; }, 15, {0}},
    };
    for (const auto& row : rows) {
        // A fresh state per row keeps every other setting at its default, while the same device
        // and headset run through all rows.
        UI_Run_State s;
        row.set(s);
        EXPECT_EQ(SaveSettingsToHeadset(*device, s), 1) << row.name;
        WaitUntilSent();
        const auto area = Area();
        const auto found =
            std::find_if(area.begin(), area.end(), [&](const auto& e) { return e.first == row.tag; });
        ASSERT_NE(found, area.end()) << row.name;
        EXPECT_EQ(found->second, row.value) << row.name;
    }
}

TEST_F(MemoryConfigWriteTest, SaveThenRestoreOfTheBackupRoundTripsToTheSameArea) {
    StartWithSerial();
    const struct {
        const char* name;
        SimConfigArea::Entries area;
    } rows[] = {
        {"factory area", factory},
        // Headset texts need not be UTF-8; their bytes must come back all the same.
        {"texts of any bytes", With(factory, {{1, {0xFF, 0x00, 0xC3}}, {9, {'a', 0x80}}})},
    };
    for (const auto& row : rows) {
        // Removing the backup makes each row's save write a new backup of that row's area, which
        // the restore then reads.
        std::filesystem::remove(kBackupName);
        SetArea(row.area);
        // The whole image before the save is the target the restore must reproduce.
        const auto before = sim.Data().config.image();
        state.fan_speed = 55;
        state.color_r = 0.25f;
        ASSERT_EQ(SaveSettingsToHeadset(*device, state), 1) << row.name;
        WaitUntilSent();
        // The save must change the area, or an equal image after the restore would prove nothing.
        ASSERT_NE(sim.Data().config.image(), before) << row.name;

        // Restoring the backup just written must bring back the area as it was before the save,
        // byte for byte.
        EXPECT_EQ(RestoreMemoryConfiguration(*device, kBackupName), 1u) << row.name;
        WaitUntilSent();
        EXPECT_EQ(sim.Data().config.image(), before) << row.name;
    }
}

TEST_F(MemoryConfigWriteTest, ABackupThatCannotBeWrittenDoesNotStopTheWrite) {
    StartWithSerial();
    // The directory named by the prefix does not exist, so the backup cannot be written; the write
    // still goes ahead.
    state.memory_backup_prefix = "missing/headset_memory_backup";
    state.fan_speed = 60;
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 1);
    WaitUntilSent();
    EXPECT_EQ(Area(),
              With(factory, {{3, {60}}, {15, {0}}, {2, {0, 0, 255}}, {10, {0x0A, 0x01}}, {14, {0, 0}}}));
    // The backup path's directory is not created to make the backup fit.
    EXPECT_FALSE(std::filesystem::exists("missing"));
    EXPECT_EQ(Count(LogText(), "Failed to write missing/headset_memory_backup_VO2E00001234.json"), 1);
}

TEST_F(MemoryConfigWriteTest, ADroppedBlockReplyFailsTheAttemptAndTheNextOneReadsAgain) {
    StartWithSerial();
    // Five block replies pass, then the sixth is dropped, so the first attempt fails on block 5.
    sim.InjectFault('U', ReplyFault::None, 5);
    sim.InjectFault('U', ReplyFault::Drop);
    EXPECT_TRUE(WriteMemoryConfiguration(*device, {{13, {0}}}, "", false));
    WaitUntilSent();
    EXPECT_EQ(Count(LogText(), "HID read timeout: bailing"), 1);
    // Six requests of the failed attempt plus all 16 of the next one: a failed attempt is not
    // resumed but read again from block 0.
    EXPECT_EQ(sim.SentWithLetter('U').size(), 6u + 16u);
    EXPECT_EQ(Area(), With(factory, {{13, {0}}}));
}

TEST_F(MemoryConfigWriteTest, BytesOfATimedOutBlockAreNeverWrittenBack) {
    StartWithSerial();
    // The area of an earlier read, complete and verified, is still in memory...
    device->configArea = SimConfigArea().image();
    // ...while the headset now holds another fan speed, in block 1, whose reply never comes.
    SetArea(With(factory, {{3, {50}}}));
    // Each of three attempts gets block 0 and then loses the reply for block 1.
    for (int attempt = 0; attempt < 3; ++attempt) {
        sim.InjectFault('U', ReplyFault::None);
        sim.InjectFault('U', ReplyFault::Drop);
    }
    // After three failed attempts the write is refused: nothing is written, no backup is made, and
    // the headset keeps fan speed 50 instead of the stale cached one.
    EXPECT_FALSE(WriteMemoryConfiguration(*device, {{13, {0}}}, "headset_memory_backup", false));
    WaitUntilSent();
    EXPECT_EQ(Count(LogText(), "HID read timeout: bailing"), 3);
    EXPECT_EQ(Count(LogText(), "Failed to verify memory configuration before write: Aborting"), 1);
    EXPECT_TRUE(sim.SentWithLetter('W').empty());
    EXPECT_FALSE(std::filesystem::exists(kBackupName));
    EXPECT_EQ(Area(), With(factory, {{3, {50}}}));
}

// Rows cover areas missing tag 8's text or holding no entries, with and without skipping
// verification, and an area whose chain fails validation.
TEST_F(MemoryConfigWriteTest, VerificationOfTheAreaRead) {
    StartWithSerial();
    auto without_text = factory;
    std::erase_if(without_text, [](const auto& e) { return e.first == 8; });
    auto broken = SimConfigArea::Build(factory);
    // Flipping one bit of byte 40 makes the factory chain fail validation.
    broken[40] ^= 0x01;
    const struct {
        const char* name;
        SimConfigArea::Image area;
        bool skip_verify;
        bool written;
    } rows[] = {
        {"no headset text", SimConfigArea::Build(without_text), false, false},
        {"empty headset text", SimConfigArea::Build(With(factory, {{8, {}}})), false, false},
        {"all end tags", SimConfigArea::Build({}), false, false},
        {"no headset text, skipped", SimConfigArea::Build(without_text), true, true},
        {"all end tags, skipped", SimConfigArea::Build({}), true, true},
        {"broken chain", broken, false, false},
        {"broken chain, skipped", broken, true, false},
    };
    for (const auto& row : rows) {
        // Each row installs its own area and clears the simulator's records, so the counts below
        // cover only this row.
        sim.Update([&](auto& d) { d.config.SetImage(row.area); });
        sim.ClearRecords();
        EXPECT_EQ(WriteMemoryConfiguration(*device, {{13, {0}}}, "", row.skip_verify), row.written)
            << row.name;
        WaitUntilSent();
        // A refused write means three full reads of 16 blocks each, 48 requests; an accepted one
        // reads once, 16 requests. A broken chain is refused even when verification is skipped.
        EXPECT_EQ(sim.SentWithLetter('U').size(), row.written ? 16u : 48u) << row.name;
        EXPECT_EQ(sim.SentWithLetter('V').size(), row.written ? 1u : 0u) << row.name;
    }
}

TEST_F(MemoryConfigWriteTest, EntriesThatDoNotFitAreRefusedAndNothingIsSent) {
    StartWithSerial();
    // Two 255-byte values need 2 x 258 = 516 bytes, more than the 512-byte area on their own, so
    // the write is refused before any 'W' or 'V' report.
    EXPECT_FALSE(WriteMemoryConfiguration(
        *device, {{40, std::vector<std::uint8_t>(255, 1)}, {41, std::vector<std::uint8_t>(255, 2)}}, "",
        false));
    WaitUntilSent();
    EXPECT_TRUE(sim.SentWithLetter('W').empty());
    EXPECT_TRUE(sim.SentWithLetter('V').empty());
    EXPECT_EQ(Area(), factory);
}

TEST_F(MemoryConfigWriteTest, ConcurrentWritersAreSerialized) {
    StartWithSerial();
    std::atomic<int> failures{0};
    // Each writer stores 0, 1, 2, 3 in turn under its own tag, so the last value of each is 3.
    auto writer = [&](std::uint8_t tag) {
        for (std::uint8_t i = 0; i < 4; ++i) {
            if (!WriteMemoryConfiguration(*device, {{tag, {i}}}, "", false)) ++failures;
        }
    };
    std::thread a(writer, 13);
    std::thread b(writer, 30);
    a.join();
    b.join();
    WaitUntilSent();
    EXPECT_EQ(failures, 0);
    // Eight writes, eight commits: none failed and none was merged into another.
    EXPECT_EQ(Commits(), 8);
    // Each writer read the area after the other's last write: neither value is lost.
    EXPECT_EQ(Area(), With(factory, {{13, {3}}, {30, {3}}}));
}

TEST_F(MemoryConfigWriteTest, AnIdleWindowDuringTheWriteStillSucceeds) {
    auto config = Config();
    // The idle sleep is set far longer than the 4-second bound below, so passing shows the write
    // did not wait it out.
    config.idle_pass_sleep_ms = 5000;  // far beyond a block's wait
    StartWithSerial(config);
    // Low activity sends the thread into its long idle sleep before the save begins.
    ui.low_activity = true;
    std::this_thread::sleep_for(50ms);  // the thread is inside an idle sleep now
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // Not a single block wait ran out while the thread was idle.
    EXPECT_EQ(Count(LogText(), "HID read timeout"), 0);
}

TEST_F(MemoryConfigWriteTest, RefusedDuringTheFanTest) {
    StartWithSerial();
    ui.fan_test_running = true;
    // With the fan test running the save returns 0 at once: no block is read and no backup is
    // written.
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 0);
    WaitUntilSent();
    EXPECT_TRUE(sim.SentWithLetter('U').empty());
    EXPECT_FALSE(std::filesystem::exists(kBackupName));
}

TEST_F(MemoryConfigWriteTest, DisconnectedHeadsetFailsAfterThreeAttempts) {
    StartWithSerial();
    sim.Unplug();
    // Waits until the thread has noticed the unplug, so the save below meets a disconnected
    // device.
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 1; }));
    EXPECT_EQ(SaveSettingsToHeadset(*device, state), 0);
    // Each of the three attempts ends in one timeout before the save gives up.
    EXPECT_EQ(Count(LogText(), "HID read timeout: bailing"), 3);
    EXPECT_FALSE(std::filesystem::exists(kBackupName));

    // No block request is left to be answered after the headset comes back.
    sim.ClearRecords();
    sim.Plug(SimIdentity::Normal);
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 0; }));
    WaitUntilSent();
    // After the headset returns, no leftover block request from the failed attempts is sent.
    EXPECT_TRUE(sim.SentWithLetter('U').empty());
}

TEST_F(MemoryConfigWriteTest, AWaitEndsWhenTheProgramLeaves) {
    auto config = Config();
    // Enough polls per block that, without the exit check, the wait would far outlast the
    // 10-second bound.
    config.config_block_polls = 60'000;
    StartWithSerial(config);
    sim.Unplug();
    ASSERT_TRUE(WaitFor([&] { return device->disconnected == 1; }));
    std::thread leave([&] {
        std::this_thread::sleep_for(50ms);
        // Clearing the running flag during the wait must end it, and the write returns false.
        ui.running = false;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteMemoryConfiguration(*device, {{13, {0}}}, "", false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    leave.join();
}

// Backup keys are tags in decimal and wrap modulo 256 (256 becomes 0 and 511 becomes 255, the end
// tag); arrays become bytes, strings become their bytes, and a plain number becomes an empty
// value.
TEST_F(MemoryConfigWriteTest, RestoreFiles) {
    StartWithSerial();
    const struct {
        const char* name;
        std::string content;  // empty: no file
        std::uint32_t result;
        SimConfigArea::Entries area;  // after the restore
    } rows[] = {
        {"refresh code", R"({"13": [1]})", 1, With(factory, {{13, {1}}})},
        {"key past 255 wraps", R"({"256": [7], "3": [257]})", 1, With(factory, {{3, {1}}, {0, {7}}})},
        {"empty headset text", R"({"8": ""})", 1, With(factory, {{8, {}}})},
        {"text and number values", R"({"9": "p2", "13": 5})", 1, With(factory, {{9, Bytes("p2")}, {13, {}}})},
        {"empty backup", "{}", 1, factory},
        {"end tag", R"({"13": [1], "255": [1]})", 0, factory},
        {"end tag after wrap", R"({"511": [1]})", 0, factory},
        {"not a number", R"({"abc": [1]})", 0, factory},
        {"negative", R"({"-1": [1]})", 0, factory},
        {"too large", R"({"99999999999999999999999": [1]})", 0, factory},
        {"not an object", "[1, 2]", 0, factory},
        {"not JSON", "{\"13\": [1", 0, factory},
        {"missing file", "", 0, factory},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh factory area and empty records.
        sim.Update([&](auto& d) { d.config = SimConfigArea(); });
        sim.ClearRecords();
        const std::string path = dir.file("restore.json");
        std::filesystem::remove(path);
        // An empty content string stands for the missing-file row, so no file is created for it.
        if (!row.content.empty()) testsupport::WriteText(path, row.content);
        EXPECT_EQ(RestoreMemoryConfiguration(*device, path), row.result) << row.name;
        WaitUntilSent();
        EXPECT_EQ(Area(), row.area) << row.name;
        if (row.result == 0) {
            // Any refused restore is refused before a single block is read from the headset.
            EXPECT_TRUE(sim.SentWithLetter('U').empty()) << row.name;
        }
    }
    // A restore never writes a backup.
    EXPECT_FALSE(std::filesystem::exists(kBackupName));
}

}  // namespace
