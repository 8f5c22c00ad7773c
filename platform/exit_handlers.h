#pragma once

// The program links with every reference to atexit taken here (the linker's wrap of atexit, set
// by the platform library): a handler already registered is not registered again.
//
// ImGui's OpenGL back end registers its loader's exit handler at each initialisation, that is
// with each window. One registered after the graphics driver's own handlers lies above them in
// the C library's exit list, and the slots those take are only used again when nothing above
// them is left: each window released (its driver unloaded) left about 10 kB of list behind.
extern "C" int __wrap_atexit(void (*handler)());
