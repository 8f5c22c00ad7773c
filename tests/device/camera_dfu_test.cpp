// The eye cameras' firmware update against the simulated DFU camera: the file checks, the
// descriptor walk, the section writes with their read-backs, the camera's failures, and the
// job's start, restart and end.
#include "device/camera_dfu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/log.h"
#include "device/headset_device.h"
#include "tests/support/sim_dfu_camera.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::MakeDfuFile;
using testsupport::PatternImage;
using testsupport::SimDfuCamera;
using testsupport::SimDfuOptions;
using testsupport::WaitFor;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    testsupport::WriteText(path, std::string(bytes.begin(), bytes.end()));
}

class DfuFixture : public testing::Test {
  protected:
    void SetUp() override { LogFile.Open(dir.file("utility.log")); }
    void TearDown() override {
        // As the program's exit does: a job a failed test left running ends at once.
        running = false;
        StopCameraDfuUpdate(state);
        if (state.dfu_thread.joinable()) state.dfu_thread.join();
        LogFile.Close();
    }
    std::string Log() const { return testsupport::ReadText(dir.file("utility.log")); }
    int Count(const std::string& text) const {
        const std::string log = Log();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Runs the job on this thread against the camera; waits are recorded, not slept, and pass
    // the camera's time.
    void Run(SimDfuCamera& camera, const std::vector<std::uint8_t>& image) {
        const std::string path = dir.file("eyetracking_firm.dfu");
        WriteFile(path, MakeDfuFile(image));
        RunCameraDfuUpdate(state, path, Environment(camera));
    }
    DfuEnvironment Environment(SimDfuCamera& camera) {
        DfuEnvironment env;
        env.usb = &camera;
        env.running = &running;
        env.sleep_ms = [this, &camera](int ms) {
            waits.push_back(ms);
            camera.Advance(ms);
        };
        return env;
    }
    // Nothing of the job is left open afterwards.
    void ExpectClosed(const SimDfuCamera& camera) {
        EXPECT_EQ(camera.OpenHandles(), 0);
        EXPECT_EQ(camera.LiveContexts(), 0);
        EXPECT_EQ(camera.Violations(), 0) << "a request went out without the interface claimed";
    }

    testsupport::TempDir dir;
    UI_Run_State state;
    std::atomic<bool> running{true};
    std::vector<int> waits;
};

// ---- The file ----

TEST_F(DfuFixture, VersionComesFromTheSuffixStart) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool ok;
        std::string version;
    };
    std::vector<std::uint8_t> eighteen(18, 0);
    eighteen[2] = 0x20;
    eighteen[3] = 0x01;
    const Case cases[] = {
        {std::vector<std::uint8_t>(17, 0x11), false, ""},
        {eighteen, true, "120"},
        {MakeDfuFile(PatternImage(100), 0x0120), true, "120"},
        {MakeDfuFile(PatternImage(100), 0x0009), true, "9"},
        {MakeDfuFile({0xAA, 0xBB}, 0x1234), true, "1234"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("v.dfu");
        WriteFile(path, c.bytes);
        std::string version = "unchanged";
        EXPECT_EQ(ReadDfuFileVersion(path, version), c.ok) << c.bytes.size();
        if (c.ok) {
            EXPECT_EQ(version, c.version);
        }
    }
    std::string version;
    EXPECT_FALSE(ReadDfuFileVersion(dir.file("missing.dfu"), version));
    EXPECT_FALSE(ReadDfuFileVersion(dir.path(), version)) << "a folder is no file";
}

TEST(DfuFile, CrcIsZlibsWithoutTheFinalInversion) { EXPECT_EQ(DfuCrc(Bytes("abc")), 0xCADBBE3Du); }

TEST_F(DfuFixture, VerifyChecksSignatureLengthAndCrc) {
    const auto good = MakeDfuFile(PatternImage(5000));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool valid;
        bool logs_unable;
    };
    auto with = [&](std::size_t from_end, std::uint8_t value) {
        auto bytes = good;
        bytes.at(bytes.size() - from_end) = value;
        return bytes;
    };
    auto flipped = good;
    flipped[1234] ^= 0x10;
    const Case cases[] = {
        {"good", good, true, false},
        {"signature UFE", with(6, 'E'), false, true},
        {"suffix length 15", with(5, 15), false, true},
        {"a payload bit flipped", flipped, false, false},
        {"shorter than a suffix", std::vector<std::uint8_t>(good.end() - 10, good.end()), false, true},
        {"a suffix and no firmware", MakeDfuFile({}), false, false},
        {"empty", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".dfu");
        WriteFile(path, c.bytes);
        const int before = Count("Unable to verify DFU file");
        EXPECT_EQ(VerifyDfuFile(path), c.valid);
        EXPECT_EQ(Count("Unable to verify DFU file") - before, c.logs_unable ? 1 : 0);
    }
    EXPECT_FALSE(VerifyDfuFile(dir.file("missing.dfu")));
    EXPECT_EQ(Count("Unable to find DFU file"), 1);
}

TEST(DfuFile, CameraFirmwareNewerReadsDecimalNumbers) {
    struct Case {
        const char* file;
        const char* camera;
        bool newer;
    } const cases[] = {
        {"120", "119", true}, {"119", "119", false}, {"", "119", false}, {"abc", "1", false},
        {"120", "", false},   {"12abc", "11", true}, {"9", "10", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCameraFirmwareNewer(c.file, c.camera), c.newer) << c.file << " " << c.camera;
}

// A file that is missing or does not verify never starts the job.
TEST_F(DfuFixture, BadFilesEndInStatesFiveAndSix) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;
        std::uint32_t state;
    };
    auto bad_crc = MakeDfuFile(PatternImage(40000));
    bad_crc.back() ^= 1;
    auto wrong_signature = MakeDfuFile(PatternImage(40000));
    wrong_signature[wrong_signature.size() - 8] = 'X';
    const Case cases[] = {
        {"missing", std::nullopt, DfuFileMissing},
        {"bad crc", bad_crc, DfuFileInvalid},
        {"short", std::vector<std::uint8_t>{'U', 'F', 'D'}, DfuFileInvalid},
        {"wrong signature", wrong_signature, DfuFileInvalid},
        {"no firmware before the suffix", MakeDfuFile({}), DfuFileInvalid},
    };
    SimDfuCamera camera;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".dfu");
        if (c.bytes) WriteFile(path, *c.bytes);
        state.dfu_state = DfuIdle;
        StartCameraDfuUpdate(state, path, Environment(camera));
        EXPECT_FALSE(state.dfu_thread.joinable());
        EXPECT_EQ(state.dfu_state, c.state);
    }
    EXPECT_TRUE(camera.Requests().empty());

    // The job itself refuses it too, before it asks anything of the camera.
    Run(camera, {});
    EXPECT_EQ(state.dfu_state, DfuFileInvalid);
    EXPECT_TRUE(camera.Requests().empty());
    ExpectClosed(camera);
}

// ---- Descriptors ----

TEST(DfuDescriptors, FunctionalDescriptorWalk) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> list;
        bool found;
        std::uint8_t length;
        std::uint16_t transfer;
    } const cases[] = {
        {"alone", {9, 0x21, 7, 0xFF, 0, 0x00, 0x08, 0x10, 0x01}, true, 9, 2048},
        {"after another", {3, 0x24, 0, 9, 0x21, 7, 0xFF, 0, 0x40, 0, 0x10, 0x01}, true, 9, 64},
        {"zero length first", {0, 0x21, 7, 0xFF, 0, 0x00, 0x08}, false, 0, 0},
        {"zero length later", {2, 0x24, 0, 0x21}, false, 0, 0},
        {"cut by the end", {9, 0x21, 7, 0xFF, 0, 0x00}, true, 6, 0},
        {"short descriptor", {5, 0x21, 7, 0xFF, 0}, true, 5, 0},
        {"longer than nine", {12, 0x21, 7, 0xFF, 0, 0x00, 0x04, 0x10, 0x01, 1, 2, 3}, true, 9, 1024},
        {"none", {3, 0x24, 0}, false, 0, 0},
        {"length past the end", {40, 0x24, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DfuFunctionalDescriptor d;
        EXPECT_EQ(FindDfuFunctionalDescriptor(c.list, d), c.found);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.TransferSize(), c.transfer);
        EXPECT_EQ(d.Usable(), c.transfer != 0);
    }
}

TEST_F(DfuFixture, ListFindsDfuInterfacesByConfigOrInterfaceDescriptor) {
    for (const bool in_config : {false, true}) {
        SimDfuOptions options;
        options.functional_in_config = in_config;
        options.dfu_interfaces = 2;
        SimDfuCamera camera(options);
        std::unique_ptr<platform::UsbContext> context;
        ASSERT_EQ(camera.Init(context), 0);
        const auto devices = ListDfuDevices(*context);
        // The vendor interface (class FF) and the hub do not count, whatever the config holds.
        ASSERT_EQ(devices.size(), 2u) << in_config;
        EXPECT_EQ(devices[0].interface, 1);
        EXPECT_EQ(devices[1].interface, 2);
        EXPECT_EQ(devices[1].vendor, 0x35BD);
        EXPECT_EQ(devices[1].product, 0x0282);
        EXPECT_EQ(devices[1].functional.TransferSize(), 2048);
        EXPECT_EQ(devices[1].manufacturer, "Vantorell");
        EXPECT_EQ(devices[1].product_name, "Orlune ET DFU");
        EXPECT_EQ(devices[1].serial, "ET0001");
        EXPECT_EQ(camera.OpenHandles(), 0);
    }
    EXPECT_EQ(Count("DFU: This config may have a DFU functional descriptor"), 1);
}

// ---- The update ----

// Every section is written and read back: the flash holds the image, block numbers run on
// across sections and the progress ends at 1.
TEST_F(DfuFixture, EverySectionWrittenAndReadBack) {
    for (const std::uint16_t transfer : {64, 1024, 2048}) {
        for (const std::size_t length : {std::size_t{1}, std::size_t{32768}, std::size_t{32769}, std::size_t{100000}}) {
            SCOPED_TRACE(testing::Message() << "T " << transfer << " L " << length);
            SimDfuOptions options;
            options.transfer_size = transfer;
            SimDfuCamera camera(options);
            const auto image = PatternImage(length, transfer);
            Run(camera, image);
            EXPECT_EQ(state.dfu_state, DfuDone);
            EXPECT_EQ(state.dfu_progress, 1.0f);
            const auto flash = camera.Flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
            const auto blocks = camera.DownloadBlocks();
            EXPECT_EQ(blocks.size(), (length + transfer - 1) / transfer);
            for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i], i);
            for (const auto& r : camera.Requests()) ASSERT_EQ(r.index, 1) << "wIndex is the interface";
            ExpectClosed(camera);
        }
    }
    EXPECT_GE(Count("Successfully wrote 32769 bytes."), 3);
    EXPECT_GE(Count("Successfully wrote 32768 bytes."), 6);
    EXPECT_GE(Count("closed libusb"), 12);
}

TEST_F(DfuFixture, SecondSectionOfOneByteComparesOneByte) {
    SimDfuCamera camera;
    Run(camera, PatternImage(32769));
    EXPECT_EQ(state.dfu_state, DfuDone);
    // The second read-back is still a whole section: 16 blocks from 32768 / 2048.
    std::vector<std::uint16_t> uploads;
    for (const auto& r : camera.Requests())
        if (r.request == 2) uploads.push_back(r.value);
    ASSERT_EQ(uploads.size(), 32u);
    EXPECT_EQ(uploads[16], 16);
    EXPECT_EQ(uploads.back(), 31);
    // Each download ends with a zero-length DNLOAD numbered after its last block.
    std::vector<std::uint16_t> ends;
    for (const auto& r : camera.Requests())
        if (r.request == 1 && r.length == 0) ends.push_back(r.value);
    EXPECT_EQ(ends, (std::vector<std::uint16_t>{16, 17}));
}

TEST_F(DfuFixture, BadReadBackIsRetriedThenFailsAfterTenAttempts) {
    {
        SimDfuCamera camera;
        camera.CorruptUpload(16, 1);  // section 2's first block, once
        Run(camera, PatternImage(70000));
        EXPECT_EQ(state.dfu_state, DfuDone);
        EXPECT_EQ(Count("Failed to validate sector at 00008000 of 00011170"), 1);
        EXPECT_EQ(Count("Attempt 1"), 1);
    }
    {
        SimDfuCamera camera;
        camera.CorruptUpload(16, 100);
        Run(camera, PatternImage(70000));
        EXPECT_EQ(state.dfu_state, DfuFailed);
        EXPECT_EQ(Count("Failed to validate sector at 00008000 of 00011170"), 1 + 10);
        EXPECT_EQ(Count("Failed to write starting at address 0x00008000"), 1);
        EXPECT_FLOAT_EQ(state.dfu_progress, 32768.0f / 70000.0f) << "the first section stays written";
        ExpectClosed(camera);
    }
}

// One attempt lost to each of the camera's refusals; the section then goes through.
TEST_F(DfuFixture, RefusalsCostOneAttempt) {
    struct Case {
        const char* name;
        void (*inject)(SimDfuCamera&);
        const char* log;
    } const cases[] = {
        {"stalled DNLOAD", [](SimDfuCamera& c) { c.StallRequest(1, 1); }, "Failed to download sector at 00000000"},
        {"not idle after the end", [](SimDfuCamera& c) { c.EndInState(7, 1); }, "Failed to download sector at 00000000"},
        {"left in dfuERROR", [](SimDfuCamera& c) { c.SetState(10); }, "Failed to download sector at 00000000"},
        // A block taken short while the camera is still at work is not sent again.
        {"short in dfuDNLOAD-SYNC", [](SimDfuCamera& c) { c.ShortDownload(1, 3); }, "Failed to download sector at 00000000"},
        {"short in dfuDNBUSY", [](SimDfuCamera& c) { c.ShortDownload(1, 4); }, "Failed to download sector at 00000000"},
        {"stalled UPLOAD", [](SimDfuCamera& c) { c.StallRequest(2, 3); }, "Successfully wrote 40000 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDfuCamera camera;
        c.inject(camera);
        const int before = Count(c.log);
        Run(camera, PatternImage(40000));
        EXPECT_EQ(state.dfu_state, DfuDone);
        EXPECT_EQ(Count(c.log) - before, 1);
        ExpectClosed(camera);
    }
}

TEST_F(DfuFixture, StrictCameraWastesOneAttemptPerLaterSection) {
    SimDfuOptions options;
    options.strict = true;
    SimDfuCamera camera(options);
    const auto image = PatternImage(100000);
    Run(camera, image);
    EXPECT_EQ(state.dfu_state, DfuDone);
    const auto flash = camera.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Sections 2, 3 and 4 start in dfuUPLOAD-IDLE, where DFU 1.1 refuses a download.
    EXPECT_EQ(Count("Failed to download sector at"), 3);
}

TEST_F(DfuFixture, BusyCameraEndsWithinTheBound) {
    SimDfuCamera camera;
    camera.StayBusy(true);
    Run(camera, PatternImage(40000));
    EXPECT_EQ(state.dfu_state, DfuFailed);
    EXPECT_EQ(Count("Failed to write starting at address 0x00000000"), 1);
    const DfuEnvironment env;
    // Ten attempts, each within its block's budget of waits.
    EXPECT_LE(std::accumulate(waits.begin(), waits.end(), 0), 10 * (env.poll_wait_budget_ms + 10));
    int polls = 0;
    for (const auto& r : camera.Requests()) polls += r.request == 3;
    EXPECT_LE(polls, 10 * (env.status_poll_limit + 3));
    ExpectClosed(camera);
}

// The waits a busy camera asks for (bwPollTimeout, 24 bits) are kept in full, and it is asked
// again after each, while their sum for one block stays within the bound; a wait that would
// pass it fails the block without sleeping or asking early. The bound is the product's own.
TEST_F(DfuFixture, PollWaitsAreKeptUpToTheBound) {
    const int bound = DfuEnvironment{}.poll_wait_budget_ms;
    ASSERT_GE(bound, 5000) << "cameras that ask for 5 s per block are in use";
    struct Case {
        const char* name;
        std::uint32_t poll_ms;
        int busy_polls;
        bool written;
    } const cases[] = {
        {"5 ms", 5, 1, true},
        {"5 s", 5000, 1, true},
        {"the bound at once", static_cast<std::uint32_t>(bound), 1, true},
        {"the bound in two waits", static_cast<std::uint32_t>(bound / 2), 2, true},
        {"one past the bound", static_cast<std::uint32_t>(bound) + 1, 1, false},
        {"past the bound in three waits", static_cast<std::uint32_t>(bound / 2), 3, false},
        {"the longest bwPollTimeout", 0xFFFFFF, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDfuOptions options;
        options.poll_timeout_ms = c.poll_ms;
        options.busy_polls = c.busy_polls;
        SimDfuCamera camera(options);
        waits.clear();
        const auto image = PatternImage(1500);  // one block
        Run(camera, image);
        EXPECT_EQ(state.dfu_state, c.written ? DfuDone : DfuFailed);
        if (c.written) {
            EXPECT_EQ(waits, std::vector<int>(static_cast<std::size_t>(c.busy_polls), static_cast<int>(c.poll_ms)));
            const auto flash = camera.Flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        } else {
            for (const int ms : waits) EXPECT_LE(ms, bound);
            EXPECT_LE(std::accumulate(waits.begin(), waits.end(), 0), kDfuSectionAttempts * bound);
            // The attempt after a given-up one finds the camera still busy and is refused.
            EXPECT_EQ(Count("DFU: the camera stayed busy at block 0"), kDfuSectionAttempts / 2);
        }
        ExpectClosed(camera);
        LogFile.Open(dir.file("utility.log"));  // a fresh log for the next case's counts
    }
}

TEST_F(DfuFixture, UnplugMidUpdateFails) {
    SimDfuCamera camera;
    camera.UnplugAfter(50000);
    Run(camera, PatternImage(100000));
    EXPECT_EQ(state.dfu_state, DfuFailed);
    EXPECT_EQ(Count("Failed to write starting at address 0x00008000"), 1);
    EXPECT_EQ(camera.OpenHandles(), 0);
    EXPECT_EQ(camera.LiveContexts(), 0);
}

// Cameras that cannot be used end in the failed state with a log line, never a crash.
TEST_F(DfuFixture, UnusableCamerasFail) {
    struct Case {
        const char* name;
        SimDfuOptions options;
        void (*inject)(SimDfuCamera&);
        const char* log;
    };
    SimDfuOptions zero;
    zero.transfer_size = 0;
    SimDfuOptions short_descriptor;
    short_descriptor.functional_length = 5;
    SimDfuOptions odd;
    odd.transfer_size = 1000;  // does not divide a section
    SimDfuOptions other_product;
    other_product.product = 0x0202;
    SimDfuOptions tiny;
    tiny.transfer_size = 1;  // 16-bit block numbers reach 64 KiB only
    const Case cases[] = {
        {"transfer size 0", zero, nullptr, "functional descriptor gives no transfer size"},
        {"short functional descriptor", short_descriptor, nullptr, "functional descriptor gives no transfer size"},
        {"transfer size 1000", odd, nullptr, "Failed to write starting at address 0x00000000"},
        {"no camera in DFU mode", other_product, nullptr, "No eyetracking dfu device detected"},
        {"too large for 16-bit blocks", tiny, nullptr, "too large for the camera's transfer size"},
        {"open refused", {}, [](SimDfuCamera& c) { c.FailOpen(platform::kUsbErrorAccess); },
         "Could not open eyetracking DFU"},
        {"libusb fails", {}, [](SimDfuCamera& c) { c.FailInit(platform::kUsbErrorNoMem); },
         "Failed to init libusb LIBUSB_ERROR_NO_MEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDfuCamera camera(c.options);
        if (c.inject) c.inject(camera);
        state.dfu_state = DfuRunning;
        const int before = Count(c.log);
        Run(camera, PatternImage(70000));
        EXPECT_EQ(state.dfu_state, DfuFailed);
        EXPECT_EQ(Count(c.log) - before, 1);
        ExpectClosed(camera);
    }
    // After libusb failed nothing else was tried.
    const std::string log = Log();
    EXPECT_EQ(log.find("Getting DFU device", log.find("LIBUSB_ERROR_NO_MEM")), std::string::npos);
}

TEST_F(DfuFixture, LastListedInterfaceIsUsed) {
    SimDfuOptions options;
    options.dfu_interfaces = 2;
    SimDfuCamera camera(options);
    Run(camera, PatternImage(1000));
    EXPECT_EQ(state.dfu_state, DfuDone);
    EXPECT_EQ(Count("Got device"), 2);
    for (const auto& r : camera.Requests()) ASSERT_EQ(r.index, 2);
}

// ---- The thread ----

// The job on its own thread with the product's waits, against cameras on the steady clock.
class JobOnItsThread : public DfuFixture {
  protected:
    static SimDfuOptions RealTime(std::uint32_t poll_ms = 5) {
        SimDfuOptions options;
        options.real_time = true;
        options.poll_timeout_ms = poll_ms;
        return options;
    }
    DfuEnvironment RealEnvironment(SimDfuCamera& camera) {
        DfuEnvironment env;
        env.usb = &camera;
        env.running = &running;
        return env;
    }
    void Start(SimDfuCamera& camera) { StartCameraDfuUpdate(state, path, RealEnvironment(camera)); }
    // Started against a camera whose read-backs do not come back until released: returns once
    // the job is inside one.
    void StartHeld(SimDfuCamera& camera) {
        camera.HoldUploads(true);
        Start(camera);
        ASSERT_TRUE(WaitFor([&] { return camera.UploadsWaiting() == 1; })) << "the job never read back";
    }
    // The program's exit: the running flag cleared, the job told, its thread joined.
    std::chrono::steady_clock::duration Exit() {
        const auto start = std::chrono::steady_clock::now();
        running = false;
        StopCameraDfuUpdate(state);
        state.dfu_thread.join();
        return std::chrono::steady_clock::now() - start;
    }
    std::string path = dir.file("eyetracking_firm.dfu");
    std::vector<std::uint8_t> image = PatternImage(70000);
    void SetUp() override {
        DfuFixture::SetUp();
        WriteFile(path, MakeDfuFile(image));
    }
};

// Whatever holds the job (a read-back that times out at every try, a camera that asks for
// long waits, one that stays busy), the exit ends it within 2 s.
TEST_F(JobOnItsThread, ExitEndsTheJobWithinTwoSeconds) {
    struct Case {
        const char* name;
        std::uint32_t poll_ms;
        void (*hold)(SimDfuCamera&);
        bool (*held)(const SimDfuCamera&);
    } const cases[] = {
        {"read-backs time out", 5, [](SimDfuCamera& c) { c.TimeOutUploads(true); },
         [](const SimDfuCamera& c) { return c.UploadsWaiting() == 1; }},
        {"the camera asks for 5 s", 5000, [](SimDfuCamera& c) { c.StayBusy(true); },
         [](const SimDfuCamera& c) { return c.Requests().size() >= 2; }},
        {"the camera asks for the longest wait", 0xFFFFFF, [](SimDfuCamera& c) { c.StayBusy(true); },
         [](const SimDfuCamera& c) { return c.Requests().size() >= 2; }},
        {"the camera stays busy", 20, [](SimDfuCamera& c) { c.StayBusy(true); },
         [](const SimDfuCamera& c) { return c.Requests().size() >= 20; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        running = true;
        SimDfuCamera camera(RealTime(c.poll_ms));
        c.hold(camera);
        Start(camera);
        ASSERT_TRUE(WaitFor([&] { return c.held(camera); })) << "the job never reached the camera's hold";
        EXPECT_LT(Exit(), 2s);
        EXPECT_EQ(state.dfu_state, DfuFailed);
        ExpectClosed(camera);
    }
}

// A restart while the old job is inside a request that does not come back: the restart
// returns at once (the UI thread never waits for the old job), the new job opens its camera
// only after the old one has let go, and the old job's last word never lands.
TEST_F(JobOnItsThread, RestartNeverWaitsForTheOldJob) {
    SimDfuCamera stuck(RealTime());
    ASSERT_NO_FATAL_FAILURE(StartHeld(stuck));

    SimDfuCamera good(RealTime());
    Start(good);
    EXPECT_EQ(stuck.UploadsWaiting(), 1) << "the restart waited for the old job";
    EXPECT_EQ(state.dfu_state, DfuRunning);
    EXPECT_TRUE(good.Requests().empty()) << "both jobs at work at once";

    const std::size_t old_requests = stuck.Requests().size();
    stuck.HoldUploads(false);
    ASSERT_TRUE(WaitFor([&] { return state.dfu_state != DfuRunning; }));
    state.dfu_thread.join();
    EXPECT_EQ(state.dfu_state, DfuDone);
    EXPECT_EQ(stuck.Requests().size(), old_requests) << "the old job went on after its request";
    EXPECT_EQ(Count("Failed to write starting at address"), 0);
    ExpectClosed(stuck);
    ExpectClosed(good);
    const auto flash = good.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// Once the page has shown the job failed (its watchdog saw no progress for 10 s), the job asks
// nothing more of the camera: not the read-back's other nine tries, nor its other blocks.
TEST_F(JobOnItsThread, AFailureShownByThePageEndsTheJob) {
    SimDfuCamera camera(RealTime());
    ASSERT_NO_FATAL_FAILURE(StartHeld(camera));
    state.dfu_state = DfuFailed;  // by the page, without a signal to the job
    const std::size_t requests = camera.Requests().size();
    camera.HoldUploads(false);  // the request times out; later ones would too
    EXPECT_TRUE(WaitFor([&] { return camera.OpenHandles() == 0; }, 2s)) << "the job went on after the page failed it";
    EXPECT_EQ(camera.Requests().size(), requests);
    camera.TimeOutUploads(false);
    state.dfu_thread.join();
    EXPECT_EQ(state.dfu_state, DfuFailed);
    ExpectClosed(camera);
}

// A restart with a file that does not check out still ends the old job, and its join is left
// to a thread of the slot's: the state shows the file's fault, not the old job's last word.
TEST_F(JobOnItsThread, RestartWithABadFileEndsTheOldJob) {
    SimDfuCamera stuck(RealTime());
    ASSERT_NO_FATAL_FAILURE(StartHeld(stuck));
    StartCameraDfuUpdate(state, dir.file("missing.dfu"), RealEnvironment(stuck));
    EXPECT_EQ(stuck.UploadsWaiting(), 1) << "the restart waited for the old job";
    EXPECT_EQ(state.dfu_state, DfuFileMissing);
    stuck.HoldUploads(false);
    ASSERT_TRUE(WaitFor([&] { return stuck.OpenHandles() == 0; }));
    state.dfu_thread.join();
    EXPECT_EQ(state.dfu_state, DfuFileMissing);
    ExpectClosed(stuck);
}

// The update action: cameras already in DFU mode start at once; otherwise the headset is
// asked to switch them ('e' 'B') and the start waits for them.
TEST_F(DfuFixture, StartAsksTheHeadsetToDetachTheCameras) {
    testsupport::SysfsTree sysfs;
    testsupport::SimHeadset sim;
    DeviceThreadConfig config;
    config.hid = &sim;
    config.sysfs_root = sysfs.root();
    HeadsetDevice device(config);
    SimDfuCamera camera;
    state.camera_firmware_file = dir.file("eyetracking_firm.dfu");
    WriteFile(state.camera_firmware_file, MakeDfuFile(PatternImage(5000)));

    StartCameraFirmwareUpdate(state, device, Environment(camera));
    EXPECT_EQ(device.Mode(), DeviceMode::CameraDfu);
    EXPECT_TRUE(state.camera_update_pending);
    EXPECT_EQ(device.waitingForCameraDfu, 1);
    EXPECT_EQ(state.dfu_state, DfuIdle);
    EXPECT_FALSE(state.dfu_thread.joinable());
    {
        std::lock_guard lock(device.queueMutex);
        ASSERT_EQ(device.reportQueue.size(), 1u);
        EXPECT_EQ(device.reportQueue.front(), (Report{0x00, 'e', 'B'}));
    }

    // The cameras enumerate in DFU mode: the same action now writes them.
    sysfs.Add(testsupport::SysfsTree::Device{.name = "1-4.3", .vendor = "35bd", .product = "0282"});
    state.camera_update_pending = false;
    StartCameraFirmwareUpdate(state, device, Environment(camera));
    ASSERT_TRUE(state.dfu_thread.joinable());
    state.dfu_thread.join();
    EXPECT_EQ(state.dfu_state, DfuDone);
}

}  // namespace

namespace {

// The job on the system's libusb: no camera in DFU mode on a build machine (or no usbfs in a
// container), so it ends failed with one of the two log lines, and nothing is left open.
TEST_F(DfuFixture, SystemUsbWithoutCamerasEndsFailed) {
    const std::string path = dir.file("eyetracking_firm.dfu");
    WriteFile(path, MakeDfuFile(PatternImage(100)));
    DfuEnvironment env;
    env.running = &running;
    RunCameraDfuUpdate(state, path, env);
    EXPECT_EQ(state.dfu_state, DfuFailed);
    EXPECT_EQ(Count("No eyetracking dfu device detected") + Count("Failed to init libusb LIBUSB_ERROR"), 1);
    EXPECT_EQ(platform::UsbErrorName(platform::kUsbErrorPipe), "LIBUSB_ERROR_PIPE");
}

}  // namespace
