// The firmware file: crafted files through the real loader, the golden file whose digest
// coreutils computed, and the fuzz body over random and mutated files.
#include "device/firmware_image.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>

#include "tests/device/fuzz/firmware_image_fuzz.h"
#include "tests/support/firmware_file.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::FirmwareFile;
using testsupport::FirmwarePayload;

void WriteBytes(const std::string& path, const Bytes& bytes) {
    // Truncating lets each row replace the previous row's file at the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Flips only the lowest bit of one byte in a copy, which is the smallest change the digest check
// must catch.
Bytes Flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
}

// Drops bytes from the end of the file; drop must not exceed the file's size.
Bytes Cut(Bytes bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

Bytes Appended(Bytes bytes, const std::string& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

TEST(LoadFirmwareImage, CraftedFiles) {
    const Bytes payload = FirmwarePayload(1000);
    // Layout as the offsets below use it: a length byte n, n bytes of version text, eight header
    // bytes, the payload starting at 9 + n, and then a 64-byte SHA-512 digest.
    const Bytes good = FirmwareFile("1.5.0", kFirmwareLoadAddress, payload);
    // The digest must cover the header too, not only the payload.
    Bytes payload_digest_only = Cut(good, 64);
    {
        std::uint8_t digest[SHA512_DIGEST_LENGTH];
        // The tail becomes the payload's own SHA-512, which only a loader that hashed the payload
        // alone would accept.
        SHA512(payload.data(), payload.size(), digest);
        payload_digest_only.insert(payload_digest_only.end(), digest, digest + SHA512_DIGEST_LENGTH);
    }
    const Bytes max = FirmwarePayload(kFirmwareMaxSize, 2);
    const struct Row {
        const char* name;
        Bytes file;
        bool loads;
        // The default address and size only matter for rows that load.
        std::uint32_t address = kFirmwareLoadAddress;
        std::size_t size = 0;
    } rows[] = {
        {"good", good, true, kFirmwareLoadAddress, 1000},
        {"trailing bytes ignored", Appended(good, "signature?"), true, kFirmwareLoadAddress, 1000},
        {"one byte", FirmwareFile("0.0.1", kFirmwareLoadAddress, {0x42}), true, kFirmwareLoadAddress, 1},
        {"whole area", FirmwareFile("9.10.11", kFirmwareLoadAddress, max), true, kFirmwareLoadAddress,
         kFirmwareMaxSize},
        {"other load address inside the area", FirmwareFile("1.5.0", 0x420000, payload), true, 0x420000, 1000},
        {"last digest byte changed", Flipped(good, good.size() - 1), false},
        {"first digest byte changed", Flipped(good, good.size() - 64), false},
        {"payload byte changed", Flipped(good, 14 + 500), false},
        {"version byte changed", Flipped(good, 1), false},
        {"digest of the payload alone", payload_digest_only, false},
        {"empty file", {}, false},
        {"header cut short", Bytes(good.begin(), good.begin() + 10), false},
        {"digest cut short", Cut(good, 1), false},
        {"no digest", Cut(good, 64), false},
        {"payload cut short", Bytes(good.begin(), good.begin() + 500), false},
        {"version with two numbers", FirmwareFile("1.5", kFirmwareLoadAddress, payload), false},
        {"version with four numbers", FirmwareFile("1.5.0.1", kFirmwareLoadAddress, payload), false},
        {"version with a letter", FirmwareFile("1.x.0", kFirmwareLoadAddress, payload), false},
        {"version with an empty number", FirmwareFile("1..0", kFirmwareLoadAddress, payload), false},
        {"version with a blank", FirmwareFile("1.5.0 ", kFirmwareLoadAddress, payload), false},
        {"version with a sign", FirmwareFile("1.-5.0", kFirmwareLoadAddress, payload), false},
        {"version number too long", FirmwareFile("1.5.1234567890", kFirmwareLoadAddress, payload), false},
        {"no version", FirmwareFile("", kFirmwareLoadAddress, payload), false},
        {"payload size one past the end", FirmwareFile("1.5.0", kFirmwareLoadAddress, payload, 1001), false},
        {"payload size far past the end", FirmwareFile("1.5.0", kFirmwareLoadAddress, payload, 0xFFFFFFF0u), false},
        {"payload size at the area's size, file short",
         FirmwareFile("1.5.0", kFirmwareLoadAddress, payload, kFirmwareMaxSize), false},
        {"too big", FirmwareFile("1.5.0", kFirmwareLoadAddress, FirmwarePayload(kFirmwareMaxSize + 1)), false},
        {"past the area's end", FirmwareFile("1.5.0", kFirmwareAreaEnd - 512, payload), false},
        {"address wraps round", FirmwareFile("1.5.0", 0xFFFFFF00u, payload), false},
        {"empty payload", FirmwareFile("1.5.0", kFirmwareLoadAddress, {}), false},
    };
    testsupport::TempDir dir;
    for (const Row& row : rows) {
        const std::string path = dir.file("image.orlunefw");
        WriteBytes(path, row.file);
        UI_Run_State state;
        // The state starts with a sentinel image, so a failed load can be seen leaving all three
        // fields untouched.
        state.firmware_load_address = 7;
        state.firmware_payload = {1, 2, 3};
        state.firmware_version = "0.0.9";
        EXPECT_EQ(LoadFirmwareImage(state, path), row.loads) << row.name;
        // Parsing the bytes directly must agree with loading them from the file.
        EXPECT_EQ(ParseFirmwareImage(row.file).has_value(), row.loads) << row.name;
        if (row.loads) {
            // The first byte is the version's length: 5 for "1.5.0", which puts the payload at
            // offset 14.
            const std::size_t n = row.file[0];
            EXPECT_EQ(state.firmware_load_address, row.address) << row.name;
            EXPECT_EQ(state.firmware_version, std::string(row.file.begin() + 1, row.file.begin() + 1 + n)) << row.name;
            EXPECT_EQ(state.firmware_payload,
                      Bytes(row.file.begin() + 9 + n, row.file.begin() + 9 + n + row.size))
                << row.name;
        } else {
            // A failed load keeps the image the program had.
            EXPECT_EQ(state.firmware_load_address, 7u) << row.name;
            EXPECT_EQ(state.firmware_payload, (Bytes{1, 2, 3})) << row.name;
            EXPECT_EQ(state.firmware_version, "0.0.9") << row.name;
        }
    }
}

TEST(LoadFirmwareImage, MissingFileAndFolder) {
    testsupport::TempDir dir;
    UI_Run_State state;
    // A path that does not exist and a path that is a directory both fail, and the state stays
    // empty.
    EXPECT_FALSE(LoadFirmwareImage(state, dir.file("latest.orlunefw")));
    std::filesystem::create_directory(dir.file("folder.orlunefw"));
    EXPECT_FALSE(LoadFirmwareImage(state, dir.file("folder.orlunefw")));
    EXPECT_TRUE(state.firmware_payload.empty());
}

TEST(LoadFirmwareImage, GoldenFileDigestFromCoreutils) {
    UI_Run_State state;
    ASSERT_TRUE(LoadFirmwareImage(state, std::string(ORLUNE_TEST_DATA_DIR) + "/firmware/v1.5.0-700-bytes.orlunefw"));
    EXPECT_EQ(state.firmware_version, "1.5.0");
    EXPECT_EQ(state.firmware_load_address, kFirmwareLoadAddress);
    ASSERT_EQ(state.firmware_payload.size(), 700u);
    // Byte i of the golden payload is (i * 37 + 11) % 256, so byte 0 is 11 and byte 1 is 48.
    for (std::size_t i = 0; i < 700; ++i) ASSERT_EQ(state.firmware_payload[i], (i * 37 + 11) % 256) << i;
}

TEST(FirmwareImageFuzz, RandomAndMutatedFiles) {
    // The fixed seed makes every run draw the same inputs.
    std::mt19937 random(20261212);
    const Bytes seed = FirmwareFile("1.4.13", kFirmwareLoadAddress, FirmwarePayload(700));
    Bytes input;
    for (int run = 0; run < 400; ++run) {
        if (run % 2) {
            // Odd runs use 1 to 300 wholly random bytes.
            input.assign(1 + random() % 300, 0);
            for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        } else {
            // A good file with a few bytes changed, its digest recomputed half of the time.
            input.assign(1, static_cast<std::uint8_t>(random() % 2));
            input.insert(input.end(), seed.begin(), seed.end());
            // Zero, one or two bytes are changed.
            for (std::uint32_t i = random() % 3; i > 0; --i) {
                // The header half of the time.
                const std::size_t at = 1 + random() % (random() % 2 ? 16 : seed.size());
                input[at] = static_cast<std::uint8_t>(random());
            }
            // One input in four is cut to between 1 and seed.size() bytes, which always drops at
            // least the file's last byte.
            if (random() % 4 == 0) input.resize(1 + random() % seed.size());
        }
        // Each input only has to pass through the fuzz body without failing.
        FuzzFirmwareImage(input.data(), input.size());
    }
}

}  // namespace
