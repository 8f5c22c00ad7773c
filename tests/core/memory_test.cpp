#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// Kilobytes of the code mappings (r-xp) of the libraries whose file name starts with name.
struct CodeKb {
    std::size_t size = 0, resident = 0;
};

CodeKb Code(const std::string& name) {
    std::ifstream smaps("/proc/self/smaps");
    CodeKb kb;
    bool counted = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first, perms, offset, device, inode, path;
        fields >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header
            fields >> perms >> offset >> device >> inode >> path;
            const std::string file = path.substr(path.rfind('/') + 1);
            counted = perms == "r-xp" && file.rfind(name, 0) == 0;
        } else if (counted && (first == "Size:" || first == "Rss:")) {
            std::size_t value = 0;
            fields >> value;
            (first == "Size:" ? kb.size : kb.resident) += value;
        }
    }
    return kb;
}

double Cosine(double x) {
    volatile double in = x;  // a call into the math library, not a constant
    return std::cos(in);
}

TEST(DropLibraryCode, DropsTheResidentCodeOfTheNamedLibraryWhichRunsAgainAfterwards) {
    ASSERT_DOUBLE_EQ(Cosine(0), 1.0);
    const CodeKb libm = Code("libm.so");
    ASSERT_GT(libm.resident, 0u) << "the math library's code ran";
    struct Case {
        const char* name;
        std::size_t dropped_kb;
    } cases[] = {
        {"", 0},                     // names no library
        {"libno-such-library", 0},
        {"m.so", 0},                 // the start of the file name, not any part of it
        {"libm.so", libm.size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::DropLibraryCode(c.name), c.dropped_kb * 1024);
    }
    EXPECT_EQ(Code("libm.so").resident, 0u);
    EXPECT_GT(Code("libc.so").resident, 0u) << "other libraries keep theirs";
    EXPECT_DOUBLE_EQ(Cosine(M_PI), -1.0);
    EXPECT_GT(Code("libm.so").resident, 0u);
}

}  // namespace
