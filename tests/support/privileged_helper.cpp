// The program's privileged helper mode alone, as main starts it: small enough for a test to
// copy into whatever folder, with whatever owner, the case needs.
#include <string>
#include <vector>

#include "platform/privileged.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != platform::kPrivilegedMode) return 64;
    return platform::RunPrivilegedAction(std::vector<std::string>(argv + 2, argv + argc));
}
