#pragma once
// The device thread's surroundings for a run against the simulated headset: a clock that
// stands still (no periodic job falls due) and short waits.
#include "device/headset_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"

namespace testsupport {

inline DeviceThreadConfig SimDeviceConfig(SimHeadset& sim, const SysfsTree& sysfs, UiShared& ui) {
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui;
    config.sysfs_root = sysfs.root();
    config.now_seconds = [] { return std::uint64_t{1'000'000}; };
    config.reconnect_sleep_ms = 5;
    config.config_block_polls = 500;
    return config;
}

}  // namespace testsupport
