#pragma once
// Whether font bytes can be handed to stb_truetype: the table directory and every table lie
// inside the bytes, and so does everything stb_truetype reads when it opens face 0.
#include <cstddef>

bool FontDataUsable(const unsigned char* data, std::size_t size);
