#pragma once
// Counts every heap allocation of the benchmark process, ONNX Runtime's and OpenCV's included:
// malloc, calloc, realloc and the aligned forms, so operator new (which calls malloc) as well.
long AllocationCount();
