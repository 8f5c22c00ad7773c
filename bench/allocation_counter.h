#pragma once
// Counts every heap allocation of the benchmark process, ONNX Runtime's and OpenCV's included:
// malloc, calloc, realloc and the aligned forms, so operator new (which calls malloc) as well.
#include <cstdio>

long AllocationCount();

// While on, each allocation's thread and call stack is kept (the first distinct sites, each
// with its count), so that a bench can say which call allocates where none should.
void RecordAllocationSites(bool on);
// The sites kept since the last call, most frequent first; then forgets them.
void PrintAllocationSites(std::FILE* out);
