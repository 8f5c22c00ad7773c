#pragma once
// The crash report of a headset in its fault identity: a text file beside the executable,
// written once the registers and the task name have arrived, with each memory region
// appended as soon as its reads are complete. UI thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>

#include "device/headset_device.h"

// "error-YYYY-MM-DD-hh-mm-ss.log" for a local time.
std::string CrashReportName(const std::tm& local);
// The report up to the memory regions.
std::string CrashReportText(const CrashDump& dump, const std::tm& local);
// One region: its header, 32 bytes per line from its start address, and the closing blank lines.
std::string CrashRegionText(const CrashRegion& region, std::span<const std::uint8_t> bytes);

// Writes the report of the device's dump into folder (the working directory: beside the
// executable) at the given local time; its name, or empty when the file did not open.
std::string WriteCrashReport(const CrashDump& dump, const std::tm& local, const std::filesystem::path& folder = {});
// Into the data home (beside the executable for a copy its user can write); the report's path.
std::string WriteCrashReport(HeadsetDevice& device);
// Appends region `index` of the device's dump to the file; nothing when the file does not
// open or the region is not there.
void AppendCrashRegion(HeadsetDevice& device, std::size_t index, const std::string& file);
