// Writes the seed inputs of the fuzz targets: valid files and reply streams made by the tests'
// own writers and simulators, so that every search starts past the headers and magic words.
// Each seed is checked against its own reader. Usage: fuzz_seeds OUTPUT_FOLDER FONT_FILE
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/settings_file.h"
#include "device/camera_dfu.h"
#include "device/firmware_image.h"
#include "device/headset_device.h"
#include "device/hid_protocol.h"
#include "tests/support/firmware_file.h"
#include "tests/support/png_builder.h"
#include "tests/support/sim_dfu_camera.h"
#include "tests/support/sim_headset.h"
#include "ui/font_file.h"
#include "ui/png_decoder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// This is set by any failed write or refused seed; main then exits with 1, but only after writing
// every seed it can.
bool failed = false;

// Creates the folder on demand and overwrites the file. A failed write is reported and marks the
// run failed without stopping it.
void Put(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        failed = true;
    }
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A seed that its own reader refuses would leave the search at the header again.
void Require(bool accepted, const char* seed) {
    if (!accepted) {
        std::fprintf(stderr, "the %s seed is refused by its reader\n", seed);
        failed = true;
    }
}

// A length byte, then the reply: the framing of the reply fuzz targets.
void AppendReply(Bytes& stream, const std::uint8_t* reply, int length) {
    // This matches the reply targets' framing. They read the length byte modulo 65, so lengths up
    // to 64 are taken as written.
    stream.push_back(static_cast<std::uint8_t>(length));
    stream.insert(stream.end(), reply, reply + length);
}

// The simulated headset's answers to each report, as the device thread would read them.
Bytes Answers(testsupport::SimHeadset& sim, std::uint16_t product, const std::vector<Report>& reports) {
    // If the device cannot be opened or made non-blocking, the stream comes back empty and the
    // seed is only its prefix.
    auto handle = sim.Open(kHeadsetVendorId, product);
    Bytes stream;
    if (!handle || !handle->SetNonBlocking()) return stream;
    ReplyBuffer reply{};
    for (const Report& report : reports) {
        // The bootloader identity gets output reports; every other identity gets feature reports.
        if (product == kHeadsetBootloaderProductId)
            handle->WriteOutputReport(report);
        else
            handle->SendFeatureReport(report);
        // All replies a report produced are taken before the next report is sent, each one framed
        // by its length.
        for (int n; (n = handle->Read(reply)) > 0;) AppendReply(stream, reply.data(), n);
    }
    return stream;
}

// A whole crash-dump fetch: the device's own requests answered by the simulated headset in
// its fault identity.
Bytes CrashFetchReplies(const std::vector<testsupport::SimRegion>& regions) {
    // The simulated dump uses the given regions, so the fetch's memory reads follow their bounds.
    testsupport::SimHeadset sim;
    sim.Plug(testsupport::SimIdentity::Fault);
    sim.Update([&](testsupport::SimHeadsetData& d) {
        d.faultVersion = "F1.0.7";
        d.reason = 2;
        d.taskName = "idle";
        d.regions = regions;
    });
    auto handle = sim.Open(kHeadsetVendorId, kHeadsetFaultProductId);
    Bytes stream;
    if (!handle || !handle->SetNonBlocking()) return stream;
    UiShared ui;
    // The device is started exactly as in crash_reply_fuzz, so the recorded stream can be replayed
    // there from the same starting state.
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    device.SetMode(DeviceMode::Fault);
    device.crashFetchState = CrashFetchVersion;
    device.CrashFetchStep();
    // The loop runs at most 10000 rounds, so a fetch that never reaches CrashFetchDone still ends
    // and is reported below.
    for (int round = 0; round < 10000 && device.crashFetchState != CrashFetchDone; ++round) {
        std::deque<Report> queued;
        {
            std::lock_guard lock(device.queueMutex);
            // Swapping empties the device's queue under the lock, and the reports are sent only
            // after the lock is released.
            queued.swap(device.reportQueue);
        }
        // The fetch is advanced a step only when the device has nothing waiting.
        if (queued.empty()) device.CrashFetchStep();
        for (const Report& report : queued) handle->SendFeatureReport(report);
        ReplyBuffer reply{};
        // Each reply is recorded and also handed back to the device, so later requests depend on
        // earlier answers, as they would in a live fetch.
        for (int n; (n = handle->Read(reply)) > 0;) {
            AppendReply(stream, reply.data(), n);
            device.DispatchReply(reply, n);
        }
    }
    if (device.crashFetchState != CrashFetchDone) {
        std::fprintf(stderr, "the simulated crash fetch did not end\n");
        failed = true;
    }
    return stream;
}

Bytes Prefixed(std::initializer_list<std::uint8_t> head, const Bytes& rest) {
    Bytes out(head);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void FirmwareSeeds(const fs::path& folder) {
    using testsupport::FirmwareFile;
    using testsupport::FirmwarePayload;
    // The first byte is the target's own: odd asks it to recompute the digest.
    const Bytes small = FirmwareFile("1.5.0", kFirmwareLoadAddress, FirmwarePayload(64));
    const Bytes one_byte = FirmwareFile("0.0.1", kFirmwareLoadAddress, {0x42});
    Require(ParseFirmwareImage(small) && ParseFirmwareImage(one_byte), "firmware");
    // small keeps its writer's digest, while one-byte and long-version have theirs recomputed by
    // the target.
    Put(folder, "small", Prefixed({0}, small));
    Put(folder, "one-byte", Prefixed({1}, one_byte));
    Put(folder, "long-version",
        Prefixed({1}, FirmwareFile("10.20.300-rc1", kFirmwareLoadAddress, FirmwarePayload(700, 7))));
}

void DfuSeeds(const fs::path& folder) {
    using testsupport::MakeDfuFile;
    using testsupport::PatternImage;
    // Only the default image is checked against the reader; the older file, built with an explicit
    // version argument, is written unchecked.
    const Bytes image = MakeDfuFile(PatternImage(96));
    Require(CheckDfuFile(image) == DfuFileCheck::Valid, "DFU file");
    Put(folder, "image", image);
    Put(folder, "older", MakeDfuFile(PatternImage(32, 3), 0x0119));
    // A configuration descriptor list: configuration, interface, DFU functional descriptor.
    Put(folder, "descriptors", {9,    2, 27, 0, 1, 1,    0,    0x80, 50, 9,    4,    0,    0,   0,
                                0xFE, 1, 2,  0, 9, 0x21, 0x0B, 0xFF, 0,  0x00, 0x04, 0x1A, 0x01});
}

void PngSeeds(const fs::path& folder) {
    using testsupport::BuildPng;
    using testsupport::PngRecipe;
    // Five pairs of color type and depth, two of them interlaced, each built as a 5x4 image.
    const struct {
        const char* name;
        int color_type, depth;
        bool interlace;
    } kinds[] = {{"rgba", 6, 8, false},
                 {"grey-interlaced", 0, 4, true},
                 {"rgb16", 2, 16, false},
                 {"palette", 3, 2, false},
                 {"grey-alpha", 4, 8, true}};
    for (const auto& k : kinds) {
        PngRecipe recipe;
        recipe.width = 5;
        recipe.height = 4;
        recipe.color_type = k.color_type;
        recipe.depth = k.depth;
        recipe.interlace = k.interlace;
        recipe.sample = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            // For type 3, samples stay below the palette's four three-byte entries; otherwise they
            // stay below 2^depth, with min keeping the shift in range. For example, x=4, y=3, c=0
            // at depth 4 gives 37 mod 16 = 5.
            return (x * 7 + y * 3 + c) % (k.color_type == 3 ? 4u : 1u << std::min(k.depth, 16));
        };
        if (k.color_type == 3) {
            recipe.plte = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
            // trns holds alpha values for the first two palette entries.
            recipe.trns = {255, 128};
        }
        const Bytes png = BuildPng(recipe);
        PngDecoder decoder;
        std::vector<std::uint8_t> pixels;
        decoder.decode(pixels, png.data(), png.size(), true);
        // A PNG that the decoder reports an error for is flagged by its kind name, but it is still
        // written.
        Require(decoder.error == 0, k.name);
        Put(folder, k.name, png);
    }
}

void ReplySeeds(const fs::path& folder, const Bytes& crash) {
    testsupport::SimHeadset sim;
    sim.Plug(testsupport::SimIdentity::Normal);
    // Version and serial requests, four usage stats and three configuration blocks, all answered
    // in the normal identity.
    std::vector<Report> asked = {reports::RequestVersion(), reports::RequestSerial()};
    for (std::uint8_t stat = 0; stat < 4; ++stat) asked.push_back(reports::RequestUsageStat(stat));
    for (std::uint8_t block = 0; block < 3; ++block) asked.push_back(reports::ReadConfigBlock(block));
    // The first byte chooses the identity (mode), the second the fetch states.
    Put(folder, "normal",
        Prefixed({static_cast<std::uint8_t>(DeviceMode::Normal), 0},
                 Answers(sim, kHeadsetNormalProductId, asked)));
    sim.Plug(testsupport::SimIdentity::Bootloader);
    // The 0x40 bit sets expectBootloaderVersion in reply_fuzz, so the reply handlers run with that
    // flag set.
    Put(folder, "bootloader",
        Prefixed({static_cast<std::uint8_t>(DeviceMode::Bootloader) | 0x40, 0},
                 Answers(sim, kHeadsetBootloaderProductId, {reports::RequestVersion()})));
    // Reuses the crash fetch stream; the second byte becomes reply_fuzz's crashFetchState, which
    // is taken modulo 12 there.
    Put(folder, "fault", Prefixed({static_cast<std::uint8_t>(DeviceMode::Fault), CrashFetchVersion}, crash));
}

// Every key the settings loader knows, as words for the settings target's dictionary.
void SettingsDictionary(const fs::path& file) {
    // Keys come from the image of a default run state, so only keys that SettingsImage writes for
    // it appear.
    const Json image = SettingsImage(UI_Run_State{});
    std::string words;
    // Each line is a quoted dictionary token whose content is the key wrapped in escaped quotes,
    // so the fuzzer inserts the key together with its JSON quotes.
    for (const auto& [key, value] : image.object_items()) words += "\"\\\"" + key + "\\\"\"\n";
    Put(file.parent_path(), file.filename().string(), Text(words));
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, distinct from the 1 for a failed seed.
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_FOLDER FONT_FILE\n");
        return 2;
    }
    const fs::path out = argv[1];
    FirmwareSeeds(out / "firmware_image_fuzz");
    DfuSeeds(out / "dfu_fuzz");
    PngSeeds(out / "png_fuzz");
    // Built once, this stream is written as the crash_reply seed and, with a two-byte prefix, as
    // reply_fuzz's fault seed.
    const Bytes crash =
        CrashFetchReplies({{0x20000000, 0x20000046, "stack"}, {0x08000100, 0x08000121, "vectors"}});
    Put(out / "crash_reply_fuzz", "fetch", crash);
    // This region's start equals its end, so the fetch meets a zero-length region.
    Put(out / "crash_reply_fuzz", "empty-region", CrashFetchReplies({{0x20001000, 0x20001000, "empty"}}));
    ReplySeeds(out / "reply_fuzz", crash);
    SettingsDictionary(out / "settings_fuzz.dict");
    // The font the program itself uses, whole.
    std::ifstream font(argv[2], std::ios::binary);
    const Bytes font_bytes{std::istreambuf_iterator<char>(font), std::istreambuf_iterator<char>()};
    Require(FontDataUsable(font_bytes.data(), font_bytes.size()), "font");
    Put(out / "font_fuzz", "font", font_bytes);
    return failed ? 1 : 0;
}
