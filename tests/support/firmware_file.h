#pragma once
// Headset firmware files for the tests: length-prefixed version text, load address, payload
// size, payload and the SHA-512 of all of it (libcrypto's, checked against coreutils' through
// the golden file under tests/data/firmware).
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> FirmwarePayload(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> payload(size);
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& byte : payload) {
        x = x * 1103515245u + 12345;
        byte = static_cast<std::uint8_t>(x >> 16);
    }
    return payload;
}

inline void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header and payload as given (the size field may lie), then the digest of all of it.
inline std::vector<std::uint8_t> FirmwareFile(const std::string& version, std::uint32_t address,
                                              const std::vector<std::uint8_t>& payload,
                                              std::uint32_t size_field) {
    std::vector<std::uint8_t> file;
    file.reserve(9 + version.size() + payload.size() + SHA512_DIGEST_LENGTH);
    file.push_back(static_cast<std::uint8_t>(version.size()));
    for (const char c : version) file.push_back(static_cast<std::uint8_t>(c));
    AppendU32(file, address);
    AppendU32(file, size_field);
    file.insert(file.end(), payload.begin(), payload.end());
    std::uint8_t digest[SHA512_DIGEST_LENGTH];
    SHA512(file.data(), file.size(), digest);
    file.insert(file.end(), digest, digest + SHA512_DIGEST_LENGTH);
    return file;
}

inline std::vector<std::uint8_t> FirmwareFile(const std::string& version, std::uint32_t address,
                                              const std::vector<std::uint8_t>& payload) {
    return FirmwareFile(version, address, payload, static_cast<std::uint32_t>(payload.size()));
}

}  // namespace testsupport
