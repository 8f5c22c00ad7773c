// Saves a screenshot of an X display: screenshot <display> <file.png>
#include <cstdio>
#include <string>

#include "platform/screenshot.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshot <display> <file.png>\n");
        return 2;
    }
    std::string error;
    if (!platform::SaveScreenshot(argv[1], argv[2], &error)) {
        std::fprintf(stderr, "screenshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
