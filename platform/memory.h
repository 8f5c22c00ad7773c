#pragma once

namespace platform {

// Hands memory that was freed back to the system, so that a large transient allocation (a font
// atlas being built) does not stay resident for the life of the process.
void ReturnFreedMemory();

}  // namespace platform
