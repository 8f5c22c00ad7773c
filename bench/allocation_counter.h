#pragma once
// Counts every operator new of the benchmark process (ONNX Runtime's included).
long AllocationCount();
