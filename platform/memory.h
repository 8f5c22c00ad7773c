#pragma once
#include <cstddef>
#include <string>

namespace platform {

// Hands memory that was freed back to the system, so that a large transient allocation (a font
// atlas being built) does not stay resident for the life of the process.
void ReturnFreedMemory();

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
