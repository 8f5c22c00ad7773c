/*
 * Writes each input as a firmware file and loads it from disk into a run state seeded with
 * sentinel values, then parses the same bytes in memory. Any disagreement between the two aborts,
 * as does a refused file that changes the sentinels.
 */
#include "tests/device/fuzz/firmware_image_fuzz.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "device/firmware_image.h"
#include "tests/support/temp_dir.h"

int FuzzFirmwareImage(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (data[0] & 1) {
        // Where the header says the digest sits, as far as the bytes reach.
        const std::size_t n = file.empty() ? 0 : file[0];
        if (file.size() >= 9 + n) {
            const std::size_t payload = file[5 + n] | file[6 + n] << 8 | file[7 + n] << 16 |
                                        static_cast<std::size_t>(file[8 + n]) << 24;
            const std::size_t digest_at = 9 + n + payload;
            if (file.size() >= digest_at + SHA512_DIGEST_LENGTH)
                SHA512(file.data(), digest_at, file.data() + digest_at);
        }
    }

    // These are static, so one temp folder and one run state serve every input.
    static testsupport::TempDir dir;
    static UI_Run_State state;
    const std::string path = dir.file("fuzz.orlunefw");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    // These are sentinels: a refused file must leave all three as they are set here.
    state.firmware_load_address = 1;
    state.firmware_payload.assign(3, 0xAB);
    state.firmware_version = "previous";
    const bool loaded = LoadFirmwareImage(state, path);
    const auto parsed = ParseFirmwareImage(file);
    if (loaded != parsed.has_value()) std::abort();
    if (loaded) {
        if (state.firmware_load_address != parsed->load_address || state.firmware_payload != parsed->payload ||
            state.firmware_version != parsed->version)
            std::abort();
        if (parsed->payload.empty() || parsed->payload.size() > kFirmwareMaxSize) std::abort();
    } else if (state.firmware_load_address != 1 || state.firmware_payload.size() != 3 ||
               state.firmware_version != "previous") {
        std::abort();
    }
    return 0;
}
