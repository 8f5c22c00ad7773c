#pragma once
// The GL driver stays loaded for the rest of the test process. Mesa keeps a heap for the
// process's life, reached only from the driver's own globals, and unloads its driver when the
// last display closes: the leak checker would then find that heap unreachable, with frames of no
// module, which no list can tell from ours. Kept loaded, the driver's heap stays reachable and
// its frames are named.
#include <string>

namespace testsupport {

// Loads the driver for display (as a GL program's first look at its visuals does) and marks
// every library then loaded as never to be unloaded. Once per process.
void KeepGlDriverLoaded(const std::string& display);

// The file of the GL driver that Mesa loads for display (kept loaded in this process); empty
// when none could be loaded.
std::string GlDriverLibrary(const std::string& display);

// The file of a library loaded in this process whose name holds part; empty when none is.
std::string LoadedLibrary(const std::string& part);

}  // namespace testsupport
