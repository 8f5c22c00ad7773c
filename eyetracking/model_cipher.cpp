#include "eyetracking/model_cipher.h"

namespace eyetracking {
namespace {

// Used as 44 raw characters (not Base64-decoded). It must match what the enrollment tool
// and the model service encipher with; it is joined at run time from its four pieces.
std::string ModelKey() {
    std::string key;
    key.reserve(44);
    key += "Qm9ybHVuZV9";
    key += "Ey";
    key += "ZV9LZXlfU2VjcmV0X0";
    key += "1vZGVsLTIwMjY";
    return key;
}

}  // namespace

std::string CipherModelBytes(std::string bytes) {
    const std::string key = ModelKey();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
    return bytes;
}

}  // namespace eyetracking
