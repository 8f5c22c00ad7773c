#pragma once
// Model files are the serialized model with every byte XORed with the program's 44-byte key
// (byte i with key byte i mod 44); the same operation enciphers and deciphers.
#include <string>

namespace eyetracking {

std::string CipherModelBytes(std::string bytes);

}  // namespace eyetracking
