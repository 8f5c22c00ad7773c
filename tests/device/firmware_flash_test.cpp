// The firmware flash end to end: the real device thread and flash job against the simulated
// bootloader, which keeps a flash with the headset's erase map, programs only erased bytes and
// checks every command's CRC-8.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/log.h"
#include "device/firmware_image.h"
#include "tests/support/firmware_file.h"
#include "tests/support/sim_device.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FirmwarePayload;
using testsupport::ReplyFault;
using testsupport::SimBootloaderFlash;
using testsupport::SimErase;
using testsupport::SimIdentity;
using testsupport::WaitFor;
using Bytes = std::vector<std::uint8_t>;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kBase = kFirmwareLoadAddress;

class FirmwareFlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        sim.Plug(SimIdentity::Bootloader);
    }

    void TearDown() override {
        Stop();
        LogFile.Close();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }

    void Start(std::chrono::milliseconds ack_timeout = 5000ms) {
        ui.running = true;
        DeviceThreadConfig config = testsupport::SimDeviceConfig(sim, ui, sysfs);
        config.active_pass_sleep_ms = 0;  // the bootloader answers as fast as the thread turns
        config.bootloader_ack_timeout = ack_timeout;
        device = std::make_unique<HeadsetDevice>(config);
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
    }

    void Stop() {
        ui.running = false;
        if (device) device->JoinDeviceThread();
        if (state.flash_thread.joinable()) state.flash_thread.join();
    }

    void SetImage(std::size_t size, std::uint32_t address = kBase) {
        std::lock_guard lock(state.guard);
        state.firmware_load_address = address;
        state.firmware_payload = FirmwarePayload(size, static_cast<std::uint32_t>(size));
    }

    // Starts the flash as the bootloader page does, samples the progress until the job ends.
    std::int32_t Flash() {
        state.flash_progress = 0;
        state.flash_state = FlashIdle;
        progress.clear();
        StartFirmwareFlash(state, *device);
        EXPECT_TRUE(WaitFor(
            [&] {
                progress.push_back(state.flash_progress);
                return state.flash_state != FlashRunning;
            },
            20000ms));
        if (state.flash_thread.joinable()) state.flash_thread.join();
        return state.flash_state;
    }

    // A headset just replugged in its bootloader with its old firmware: no answer of an earlier
    // job is left to be read.
    void FreshBootloader() {
        sim.Flash([](SimBootloaderFlash& f) { f = SimBootloaderFlash(); });
        sim.ClearRecords();
        sim.Plug(SimIdentity::Bootloader);
        ASSERT_TRUE(WaitFor([&] {
            return !sim.OpenAttempts().empty() && device->disconnected == 0 && device->Mode() == DeviceMode::Bootloader;
        }));
    }

    template <class F>
    auto Flashed(F&& use) {
        return sim.Flash(std::forward<F>(use));
    }
    std::vector<SimErase> Erases() {
        return Flashed([](SimBootloaderFlash& f) { return f.erases(); });
    }
    Ranges Erased() {
        return Flashed([](SimBootloaderFlash& f) { return f.ErasedRanges(); });
    }
    int PagesProgrammed() {
        return Flashed([](SimBootloaderFlash& f) { return f.pages_programmed(); });
    }
    // No bootloader command may stay queued once the job has ended.
    bool BootloaderCommandsQueued() {
        std::lock_guard lock(device->queueMutex);
        for (const Report& r : device->reportQueue)
            if (r.size() > 1 && (r[1] == 'e' || r[1] == 'D' || r[1] == 'P' || r[1] == '"')) return true;
        return false;
    }

    // The payload in flash, the page's padding erased, and nothing past the erase touched.
    void ExpectImageInFlash(std::uint32_t erased_end) {
        const Bytes payload = state.firmware_payload;
        const auto padded_end = static_cast<std::uint32_t>((payload.size() + 511) / 512 * 512);
        const Bytes flash = Flashed([&](SimBootloaderFlash& f) { return f.Read(kBase, SimBootloaderFlash::kSize); });
        ASSERT_EQ(flash.size(), std::size_t{SimBootloaderFlash::kSize});
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin()));
        for (std::size_t i = payload.size(); i < erased_end - kBase; ++i)
            ASSERT_EQ(flash[i], 0xFF) << "erased byte at offset " << i << " (pages end at " << padded_end << ")";
        for (std::size_t i = erased_end - kBase; i < flash.size(); ++i)
            ASSERT_EQ(flash[i], SimBootloaderFlash::OldByte(static_cast<std::uint32_t>(kBase + i))) << i;
    }

    testsupport::TempDir dir;
    testsupport::SysfsTree sysfs;
    testsupport::SimHeadset sim;
    UiShared ui;
    UI_Run_State state;
    std::unique_ptr<HeadsetDevice> device;
    std::vector<double> progress;
};

SimErase Sector(std::uint32_t at) { return {kEraseSector, at}; }
SimErase Block16(std::uint32_t at) { return {kEraseBlock16K, at}; }
SimErase Block8(std::uint32_t at) { return {kEraseBlock8K, at}; }

TEST_F(FirmwareFlashTest, EraseCoversWhatTheImageOccupiesThenEveryPageIsWritten) {
    std::vector<SimErase> blocks_of_first_sector, last_sector_in_blocks;
    for (std::uint32_t i = 0; i < 7; ++i) blocks_of_first_sector.push_back(Block16(kBase + i * 0x4000));
    for (std::uint32_t i = 0; i < 8; ++i) last_sector_in_blocks.push_back(Block16(0x460000 + i * 0x4000));
    std::vector<SimErase> whole{Sector(kBase), Sector(0x420000), Sector(0x440000)};
    whole.insert(whole.end(), last_sector_in_blocks.begin(), last_sector_in_blocks.end());
    const struct Row {
        std::size_t size;
        std::vector<SimErase> erases;
    } rows[] = {
        {1, {Block8(kBase)}},
        {1000, {Block8(kBase)}},  // not a multiple of 512: the last page is padded
        {8193, {Block16(kBase)}},
        {0x1C000, blocks_of_first_sector},
        {0x1C000 + 1, {Sector(kBase), Block8(0x420000)}},
        {0x1C000 + 16384, {Sector(kBase), Block16(0x420000)}},
        {0x1C000 + 20000, {Sector(kBase), Block16(0x420000), Block8(0x424000)}},
        {kFirmwareMaxSize, whole},
    };
    Start();
    for (const Row& row : rows) {
        FreshBootloader();
        SetImage(row.size);
        ASSERT_EQ(Flash(), FlashDone) << row.size;
        EXPECT_EQ(Erases(), row.erases) << row.size;
        const auto erased_end = static_cast<std::uint32_t>(kBase + (row.size + 0x1FFF) / 0x2000 * 0x2000);
        EXPECT_EQ(Erased(), (Ranges{{kBase, erased_end}})) << row.size;
        ExpectImageInFlash(erased_end);
        EXPECT_EQ(PagesProgrammed(), static_cast<int>((row.size + 511) / 512)) << row.size;
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << row.size;
        EXPECT_EQ(state.flash_progress, 1.0) << row.size;
    }
    // Every report went out as a plain output report of the right length with a right CRC.
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
}

TEST_F(FirmwareFlashTest, ImagesTheBootloaderMustNotSeeAreRejectedBeforeAnythingIsSent) {
    const struct Row {
        const char* name;
        std::uint32_t address;
        std::size_t size;
    } rows[] = {
        {"one byte too big", kBase, kFirmwareMaxSize + 1},
        {"another load address", kBase + 0x200, 1000},
        {"no image loaded", 0, 0},
        {"empty image", kBase, 0},
    };
    Start();
    for (const Row& row : rows) {
        SetImage(row.size, row.address);
        sim.ClearRecords();
        EXPECT_EQ(Flash(), FlashRejected) << row.name;
        EXPECT_TRUE(sim.Sent().empty()) << row.name;
    }
    EXPECT_TRUE(Erases().empty());
}

TEST_F(FirmwareFlashTest, InjectedFailuresEndInTheirStates) {
    const std::size_t size = 0x1C000 + 20000;
    const std::uint32_t padded = (size + 511) / 512 * 512;
    const struct Row {
        const char* name;
        std::function<void(testsupport::SimHeadset&)> inject;
        std::int32_t state;
        std::vector<SimErase> erases;
        int pages;
    } rows[] = {
        {"refused sector erase: the whole area instead",
         [](auto& sim) { sim.Flash([](SimBootloaderFlash& f) { f.RefuseErase(kBase); }); }, FlashDone,
         {{SimBootloaderFlash::kWholeArea, kBase}}, static_cast<int>(padded / 512)},
        {"refused tail erase: the whole area after the sector",
         [](auto& sim) { sim.Flash([](SimBootloaderFlash& f) { f.RefuseErase(0x424000); }); }, FlashDone,
         {Sector(kBase), Block16(0x420000), {SimBootloaderFlash::kWholeArea, kBase}},
         static_cast<int>(padded / 512)},
        {"silent erase: the whole area after the wait",
         [](auto& sim) { sim.InjectFault('e', ReplyFault::Drop); }, FlashDone,
         {Sector(kBase), {SimBootloaderFlash::kWholeArea, kBase}}, static_cast<int>(padded / 512)},
        {"whole-area erase refused too",
         [](auto& sim) {
             sim.Flash([](SimBootloaderFlash& f) {
                 f.RefuseErase(kBase);
                 f.RefuseWholeErase();
             });
         },
         FlashEraseFailed, {}, 0},
        {"whole-area erase silent",
         [](auto& sim) {
             sim.Flash([](SimBootloaderFlash& f) { f.RefuseErase(kBase); });
             sim.InjectFault('"', ReplyFault::Drop);
         },
         FlashEraseFailed, {{SimBootloaderFlash::kWholeArea, kBase}}, 0},
        {"refused page", [](auto& sim) { sim.Flash([](SimBootloaderFlash& f) { f.RefusePage(kBase + 2048); }); },
         FlashWriteFailed, {Sector(kBase), Block16(0x420000), Block8(0x424000)}, 4},
        {"refused data piece",
         [](auto& sim) { sim.Flash([](SimBootloaderFlash& f) { f.RefusePiece(kBase + 1024 + 480); }); },
         FlashWriteFailed, {Sector(kBase), Block16(0x420000), Block8(0x424000)}, 2},
        {"silent commit", [](auto& sim) { sim.InjectFault('P', ReplyFault::Drop); }, FlashWriteFailed,
         {Sector(kBase), Block16(0x420000), Block8(0x424000)}, 1},
    };
    Start(300ms);
    for (const Row& row : rows) {
        FreshBootloader();
        row.inject(sim);
        SetImage(size);
        EXPECT_EQ(Flash(), row.state) << row.name;
        EXPECT_EQ(Erases(), row.erases) << row.name;
        EXPECT_EQ(PagesProgrammed(), row.pages) << row.name;
        EXPECT_FALSE(BootloaderCommandsQueued()) << row.name;
        if (row.state == FlashEraseFailed) {
            EXPECT_TRUE(sim.SentWithLetter('D').empty()) << row.name;
        }
    }
}

TEST_F(FirmwareFlashTest, UnplugMidFlashEndsInFailureAndExitDoesNotHang) {
    sim.Flash([](SimBootloaderFlash& f) { f.UnplugAtPage(kBase + 4 * 512); });
    Start();
    SetImage(0x1C000 + 20000);
    EXPECT_EQ(Flash(), FlashWriteFailed);
    EXPECT_EQ(PagesProgrammed(), 4);
    EXPECT_EQ(device->disconnected, 1);
    EXPECT_FALSE(BootloaderCommandsQueued());
    EXPECT_DOUBLE_EQ(state.flash_progress, 3.0 * 512 / (0x1C000 + 20000));

    // Back on the bus: nothing left over from the job reaches it.
    sim.ClearRecords();
    sim.Plug(SimIdentity::Bootloader);
    ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::Bootloader && device->disconnected == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sim.Sent().empty());

    const auto before = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(FirmwareFlashTest, ExitDuringTheWaitForASilentBootloaderEndsTheJob) {
    sim.InjectFault('e', ReplyFault::Drop);
    Start(std::chrono::minutes(1));  // far longer than this test may take
    SetImage(4096);
    StartFirmwareFlash(state, *device);
    ASSERT_TRUE(WaitFor([&] { return !sim.SentWithLetter('e').empty(); }));
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    // main's order: the running flag, the device thread, then the job slots.
    ui.running = false;
    device->JoinDeviceThread();
    state.flash_thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(state.flash_state, FlashEraseFailed);
    // A program on its way out erases nothing more.
    EXPECT_TRUE(sim.SentWithLetter('"').empty());
}

TEST_F(FirmwareFlashTest, ANewStartWaitsForTheOldJobBeforeItSetsItsState) {
    // The old job waits for an erase that is never acknowledged, then erases the whole area and
    // writes the image: it ends in "done" some time after the new start.
    sim.InjectFault('e', ReplyFault::Drop);
    Start(300ms);
    SetImage(4096);
    StartFirmwareFlash(state, *device);
    ASSERT_TRUE(WaitFor([&] { return !sim.SentWithLetter('e').empty(); }));
    SetImage(0);  // the user's next file is empty
    StartFirmwareFlash(state, *device);
    EXPECT_FALSE(state.flash_thread.joinable());
    if (state.flash_thread.joinable()) state.flash_thread.join();  // the old job's end, at the latest
    EXPECT_EQ(state.flash_state, FlashRejected);
    EXPECT_EQ(PagesProgrammed(), 8);  // the old job finished with its own copy of the image
}

// An error the bootloader reports for a data piece ends the page at the next piece: the page's
// other pieces and its commit are not left to go out (here the error is in before the first
// piece is checked, and no device thread sends anything meanwhile).
TEST(BootloaderPieces, AnErrorBetweenPiecesEndsThePage) {
    UiShared ui;
    ui.running = true;
    DeviceThreadConfig config;
    config.ui = &ui;
    config.bootloader_ack_timeout = 1ms;
    HeadsetDevice device(config);
    device.bootloaderStatus = SimBootloaderFlash::kRefused;
    device.bootloaderAck = 1;
    const std::array<std::uint8_t, kFirmwarePageSize> page{};
    EXPECT_FALSE(BootloaderWritePage(device, kBase, page));
    std::lock_guard lock(device.queueMutex);
    for (const Report& r : device.reportQueue) {
        EXPECT_NE(r[1], 'D') << "a piece after the error is still queued";
        EXPECT_NE(r[1], 'P') << "the failed page is still to be committed";
    }
}

TEST_F(FirmwareFlashTest, LoadedFileIsFlashed) {
    const Bytes payload = FirmwarePayload(3000, 9);
    const Bytes file = testsupport::FirmwareFile("1.5.0", kBase, payload);
    std::ofstream(dir.file("latest.orlunefw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(LoadFirmwareImage(state, dir.file("latest.orlunefw")));
    Start();
    ASSERT_EQ(Flash(), FlashDone);
    EXPECT_EQ(Flashed([](SimBootloaderFlash& f) { return f.Read(kBase, 3000); }), payload);
}

}  // namespace
