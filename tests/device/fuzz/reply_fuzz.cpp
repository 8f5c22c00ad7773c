/*
 * Puts a device into a mode and handler state chosen by the first two bytes, then feeds it the
 * rest as length-framed replies without sending any requests.
 */
#include "tests/device/fuzz/reply_fuzz.h"

#include <algorithm>

#include "device/headset_device.h"

int FuzzReplies(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    UiShared ui;
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    const std::uint8_t setup = data[0], state = data[1];
    // setup % 5 picks the mode, and bits 3 to 7 each set one flag.
    device.SetMode(static_cast<DeviceMode>(setup % 5));
    ui.low_activity = setup & 0x08;
    ui.memory_config_busy = setup & 0x10;
    ui.fan_test_running = setup & 0x20;
    device.expectBootloaderVersion = (setup & 0x40) ? 1 : 0;
    device.telemetryLogRequest = (setup & 0x80) ? 1 : 0;
    // One state byte feeds five fields. For example, 0x35 (53) gives fetch state 5, stats phase 1,
    // region index 3 and read address 371.
    device.crashFetchState = state % 12;
    device.pendingConfigBlock = state;
    device.statsPhase = state % 4;
    device.crashRegionIndex = state >> 4;
    device.crashReadAddress = state * 7u;

    std::size_t at = 2;
    while (at < size) {
        const std::size_t count =
            std::min<std::size_t>({std::size_t{data[at]} % 65, size - at - 1, kReplySize});
        ++at;
        ReplyBuffer reply{};
        std::copy_n(data + at, count, reply.begin());
        device.DispatchReply(reply, static_cast<int>(count));
        at += count;
    }
    return 0;
}
