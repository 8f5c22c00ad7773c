/*
 * Builds the text of a headset crash report from the device's CrashDump and writes it to a log
 * file named for the local time. WriteCrashReport(device) writes the fixed part (version, time,
 * reason, fault registers, core and floating-point registers) into the data home and returns the
 * full path. AppendCrashRegion then adds one memory region at a time to that path as hex lines. So
 * the report must be written before any region is appended, and an empty path from a failed write
 * makes every later append do nothing.
 */
#include "device/crash_report.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// Formats one short line: snprintf stops at 63 characters and always ends the buffer, so longer
// output is cut there rather than overrunning.
std::string Format(const char* format, auto... values) {
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The classic asctime form with the day as two digits ("Mon Jan 02 03:04:05 2023"). The
// program never leaves the C locale, so the names are English.
std::string AscTimeLine(const std::tm& local) {
    char text[64];
    // strftime returns the length without the terminator, or 0 when the text does not fit, which
    // yields an empty line.
    const std::size_t n = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return std::string(text, n);
}

}  // namespace

std::string CrashReportName(const std::tm& t) {
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Two reports within the same
    // second get the same name.
    return Format("error-%04d-%02d-%02d-%02d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
}

std::string CrashReportText(const CrashDump& dump, const std::tm& local) {
    std::string out;
    // Texts from the headset are copied as bytes, never interpreted.
    out += "Vantorell Orlune v" + dump.version + "\n";
    out += AscTimeLine(local) + "\n\n\n";
    // Only a stack overflow names the task, since the dump's task name only has meaning for that
    // reason.
    switch (dump.reason) {
        case 0: out += "Hard Fault\n\n"; break;
        case 1: out += "Unassigned interrupt called\n\n"; break;
        case 2: out += "Stack Overflow (" + dump.taskName + ")\n\n"; break;
        default: out += "error - unknown crash reason\n\n"; break;
    }
    out += "Interrupt IRQ during crash: " + std::to_string(dump.irq) + "\n";
    out += Format("Hard fault status register: 0x%08X\n", dump.hfsr);
    out += Format("Configurable fault status register: 0x%08X\n\n", dump.cfsr);
    out += "REGISTERS:\n";
    const auto& r = dump.regs;
    // The register array is laid out as R0 to R12 at 0 to 12, SP, LR and PC at 13 to 15, four
    // status and stack-pointer words at 16 to 19, S0 to S31 at 20 to 51 and FPSCR at 52, so it
    // must hold at least 53 values.
    for (int i = 0; i <= 12; ++i) out += Format("R%02d:\t\t\t0x%08X\n", i, r[i]);
    out += Format("SP (R13):\t\t0x%08X\n", r[13]);
    out += Format("LR (R14):\t\t0x%08X\n", r[14]);
    out += Format("PC (R15):\t\t0x%08X\n", r[15]);
    out += Format("PSR:\t\t\t0x%08X\n", r[16]);
    out += Format("MSP:\t\t\t0x%08X\n", r[17]);
    out += Format("PSP:\t\t\t0x%08X\n", r[18]);
    out += Format("Exception's PSR:\t0x%08X\n", r[19]);
    for (int i = 0; i < 32; ++i) out += Format("S%02d:\t\t\t0x%08X\n", i, r[20 + i]);
    out += Format("FPSCR:\t\t\t0x%08X\n\n", r[52]);
    return out;
}

std::string CrashRegionText(const CrashRegion& region, std::span<const std::uint8_t> bytes) {
    std::string out = "MEMORY REGION \"" + region.name + "\"\n\n";
    // Each line starts with the address of its first byte; a region starting at 0x1000 with 70
    // bytes prints lines at 0x1000, 0x1020 and 0x1040, the last holding 6 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
        out += Format("%08X\t", static_cast<unsigned>(region.start + at));
        for (std::size_t i = at; i < bytes.size() && i < at + 32; ++i) out += Format("%02X", bytes[i]);
        out += "\n";
    }
    out += "\n\n";
    return out;
}

std::string WriteCrashReport(const CrashDump& dump, const std::tm& local, const std::filesystem::path& folder) {
    const std::string name = CrashReportName(local);
    // Opened as every file the program writes: through no other user's link or folder.
    platform::AppendFile file;
    // Truncating replaces an older report of the same name. An open or write failure returns an
    // empty name.
    if (!file.Open(folder / name, /*truncate=*/true) || !file.Write(CrashReportText(dump, local))) return {};
    return name;
}

std::string WriteCrashReport(HeadsetDevice& device) {
    // The name joined to its folder, so that the regions appended later find the report.
    const std::filesystem::path folder = platform::ProgramFileHomes().data;
    const std::string name = WriteCrashReport(device.crashDump, platform::LocalTime(std::time(nullptr)), folder);
    // The empty name is passed through unjoined, so AppendCrashRegion sees an empty path and
    // writes nothing.
    return name.empty() ? name : (folder / name).string();
}

void AppendCrashRegion(HeadsetDevice& device, std::size_t index, const std::string& file) {
    const CrashDump& dump = device.crashDump;
    // The index must exist in both the region list and the buffer list, which are read in
    // parallel.
    if (file.empty() || index >= dump.regions.size() || index >= dump.buffers.size()) return;
    platform::AppendToFile(file, CrashRegionText(dump.regions[index], dump.buffers[index]));
}
