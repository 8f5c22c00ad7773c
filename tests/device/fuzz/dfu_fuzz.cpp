/*
 * Feeds the same bytes to the DFU file checks and to the functional-descriptor search, and traps
 * when a found descriptor claims more length than its bytes hold.
 */
#include "tests/device/fuzz/dfu_fuzz.h"

#include <span>

#include "device/camera_dfu.h"

int FuzzDfuInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)CheckDfuFile(bytes);
    if (const auto version = DfuFileVersion(bytes)) (void)IsCameraFirmwareNewer(*version, "119");
    DfuFunctionalDescriptor functional;
    if (FindDfuFunctionalDescriptor(bytes, functional) && functional.length > functional.bytes.size()) __builtin_trap();
    (void)functional.Usable();
    return 0;
}
