#pragma once
#include <cstddef>
#include <string>

namespace platform {

// Hands memory that was freed back to the system, so that a large transient allocation (a font
// atlas being built) does not stay resident for the life of the process.
void ReturnFreedMemory();

// Starts this program again in the same process, with the same arguments and environment, but
// with the C library's per-thread caches of freed blocks off, unless their size was chosen in
// the environment already. Those caches keep freed blocks out of reach of merging and of
// ReturnFreedMemory: a window made and released again and again (its GL driver loaded and
// unloaded with it) then leaves the heap ever more pinned, 50-130 kB a time. Returns only when
// the program cannot be started again; it goes on as it was.
void RestartWithoutThreadCaches(char** argv);

// Drops the resident pages of the code of every loaded library whose file name starts with
// name: they go back to the page cache and are read in again when the code next runs. For a
// library that cannot be unloaded and whose code has stopped running. The bytes of the code
// mappings dropped (0 when no such library is loaded).
std::size_t DropLibraryCode(const std::string& name);

// Drops the resident code of what the graphics driver loaded and leaves loaded once the driver
// itself is gone (DropLibraryCode of it). For after the last GL context was destroyed and the
// window system ended. The bytes dropped.
std::size_t DropIdleGraphicsDriverCode();

}  // namespace platform
