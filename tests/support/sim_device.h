#pragma once
// The real HeadsetDevice and its thread against the simulated headset, at a test's pace.
#include <chrono>
#include <thread>

#include "device/headset_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/wait.h"

namespace testsupport {

// A fixed clock, quick reconnects and short waits for configuration blocks.
inline DeviceThreadConfig SimDeviceConfig(SimHeadset& sim, UiShared& ui, const SysfsTree& sysfs) {
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui;
    config.sysfs_root = sysfs.root();
    config.now_seconds = [] { return std::uint64_t{1'000'000}; };
    config.reconnect_sleep_ms = 5;
    config.config_block_polls = 500;
    return config;
}

// Asks for the serial, as the frame loop would, until the device thread knows it.
inline bool WaitForSerial(HeadsetDevice& device, const std::string& serial) {
    return WaitFor([&] {
        device.Enqueue(reports::RequestSerial());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return device.serial.Get() == serial;
    });
}

}  // namespace testsupport
