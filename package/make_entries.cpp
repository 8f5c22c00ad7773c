// Writes the desktop entries that the package installs, as the program itself writes and
// recognises them: make_entries <installed program> <autostart entry> <menu entry>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/session.h"

namespace {

bool Write(const char* file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (out) return true;
    std::fprintf(stderr, "make_entries: cannot write %s\n", file);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_entries <installed program> <autostart entry> <menu entry>\n");
        return 2;
    }
    const std::filesystem::path program = argv[1];
    // The program refuses such a path for any entry of its own; a package naming it would be
    // an entry that it never recognises.
    if (const std::string why = platform::AutostartPathRefusal(program); !why.empty() || !program.is_absolute()) {
        std::fprintf(stderr, "make_entries: no entry may name %s: %s\n", argv[1],
                     why.empty() ? "not an absolute path" : why.c_str());
        return 1;
    }
    return Write(argv[2], platform::AutostartEntryText(program)) && Write(argv[3], platform::MenuEntryText(program))
               ? 0
               : 1;
}
