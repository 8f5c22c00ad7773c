#include "ui/font_file.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "ui/ui.h"

// Every buffer handed to the walk below is bounded by the real table size, where a
// stb_truetype assertion would only stop a debug build.
#define STBTT_assert(x) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <imstb_truetype.h>

namespace {

using U64 = std::uint64_t;

U64 Be(const unsigned char* p, int bytes) {
    U64 v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

struct Table {
    U64 offset = 0, length = 0;
    bool present = false;
    bool seen = false;  // an entry of this name came first, present or not
};

// Where a CFF INDEX that starts at pos ends, as stb_truetype walks it; 0 when any part of it
// lies beyond len.
U64 CffIndexEnd(const unsigned char* cff, U64 len, U64 pos) {
    if (pos + 2 > len) return 0;
    const U64 count = Be(cff + pos, 2);
    if (count == 0) return pos + 2;
    if (pos + 3 > len) return 0;
    const int offsize = cff[pos + 2];
    if (offsize < 1 || offsize > 4) return 0;
    const U64 after = pos + 3 + (count + 1) * static_cast<U64>(offsize);
    if (after > len) return 0;
    const U64 last = Be(cff + pos + 3 + count * offsize, offsize);
    if (last < 1 || after + last - 1 > len) return 0;
    return after + last - 1;
}

// What stb_truetype reads of a CFF table when it opens the font, checked against the
// table's own length (stb_truetype itself assumes 512 MB).
bool CffFits(const unsigned char* cff, U64 len) {
    if (len < 4 || len >= 0x40000000) return false;
    const U64 names = cff[2];
    const U64 top = CffIndexEnd(cff, len, names);
    const U64 top_end = top ? CffIndexEnd(cff, len, top) : 0;
    const U64 strings_end = top_end ? CffIndexEnd(cff, len, top_end) : 0;
    if (!strings_end || !CffIndexEnd(cff, len, strings_end)) return false;
    stbtt__buf index = stbtt__new_buf(cff + top, static_cast<size_t>(top_end - top));
    if (stbtt__cff_index_count(&index) < 1) return false;
    stbtt__buf dict = stbtt__cff_index_get(index, 0);

    stbtt_uint32 charstrings = 0, fdarray = 0, fdselect = 0, private_loc[2] = {0, 0};
    stbtt__dict_get_ints(&dict, 17, 1, &charstrings);
    stbtt__dict_get_ints(&dict, 0x100 | 36, 1, &fdarray);
    stbtt__dict_get_ints(&dict, 0x100 | 37, 1, &fdselect);
    stbtt__dict_get_ints(&dict, 18, 2, private_loc);
    if (!charstrings || !CffIndexEnd(cff, len, charstrings)) return false;
    if (fdarray && (!CffIndexEnd(cff, len, fdarray) || fdselect >= len)) return false;
    if (private_loc[0] && private_loc[1]) {
        if (U64{private_loc[0]} + private_loc[1] > len) return false;
        stbtt__buf private_dict = stbtt__new_buf(cff + private_loc[1], private_loc[0]);
        stbtt_uint32 subrs = 0;
        stbtt__dict_get_ints(&private_dict, 19, 1, &subrs);
        if (subrs && !CffIndexEnd(cff, len, U64{private_loc[1]} + subrs)) return false;
    }
    return true;
}

}  // namespace

bool FontDataUsable(const unsigned char* data, std::size_t size) {
    const U64 n = size;
    if (n < 12) return false;
    // Face 0 of a collection, or the font itself.
    U64 start = 0;
    if (Be(data, 4) == 0x74746366) {  // "ttcf"
        if (n < 16 || Be(data + 8, 4) == 0) return false;
        start = Be(data + 12, 4);
    }
    if (start + 12 > n) return false;
    const U64 version = Be(data + start, 4);
    if (version != 0x00010000 && version != 0x4F54544F && version != 0x74727565 && version != 0x74797031 &&
        version != 0x31000000)
        return false;
    const U64 tables = Be(data + start + 4, 2);
    if (start + 12 + 16 * tables > n) return false;

    Table cmap, head, hhea, hmtx, maxp, loca, glyf, cff;
    const std::pair<const char*, Table*> wanted[] = {{"cmap", &cmap}, {"head", &head}, {"hhea", &hhea},
                                                     {"hmtx", &hmtx}, {"maxp", &maxp}, {"loca", &loca},
                                                     {"glyf", &glyf}, {"CFF ", &cff}};
    for (U64 i = 0; i < tables; ++i) {
        const unsigned char* entry = data + start + 12 + 16 * i;
        const U64 offset = Be(entry + 8, 4);
        // stb_truetype takes the first table of a name, as here, and one at offset 0 for none.
        const Table t{offset, Be(entry + 12, 4), offset != 0, true};
        if (t.offset + t.length > n) return false;
        for (auto& [tag, table] : wanted)
            if (!table->seen && std::string(reinterpret_cast<const char*>(entry), 4) == tag) *table = t;
    }

    if (!cmap.present || !head.present || !hhea.present || !hmtx.present) return false;
    if (head.length < 54 || hhea.length < 36 || (maxp.present && maxp.length < 6) || cmap.length < 4)
        return false;
    const U64 encodings = Be(data + cmap.offset + 2, 2);
    if (4 + 8 * encodings > cmap.length) return false;
    for (U64 i = 0; i < encodings; ++i) {
        if (Be(data + cmap.offset + 4 + 8 * i + 4, 4) + 4 > cmap.length) return false;
    }
    if (glyf.present) {
        if (!loca.present) return false;
    } else if (!cff.present || !CffFits(data + cff.offset, cff.length)) {
        return false;
    }

    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || static_cast<U64>(offset) != start) return false;
    stbtt_fontinfo info;
    return stbtt_InitFont(&info, data, offset) != 0;
}

bool FontFileUsable(const std::string& path) {
    std::vector<std::uint8_t> data;
    // Our largest font is 20 MB; a few hundred is no font of ours.
    if (platform::ReadWholeFile(path, data, std::size_t{256} << 20) != platform::ReadFileResult::kOk)
        return false;
    return FontDataUsable(data.data(), data.size());
}
