/*
 * Starts a fault-mode crash-dump fetch the same way the seed recorder does, feeds it length-framed
 * replies, and after each reply formats the report and any regions it has newly passed.
 */
#include "tests/device/fuzz/crash_reply_fuzz.h"

#include <algorithm>

#include "device/crash_report.h"
#include "device/headset_device.h"

int FuzzCrashReplies(const std::uint8_t* data, std::size_t size) {
    UiShared ui;
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    device.SetMode(DeviceMode::Fault);
    device.crashFetchState = CrashFetchVersion;
    device.CrashFetchStep();
    const std::tm when{};
    std::size_t appended = 0;
    for (std::size_t at = 0; at < size;) {
        // The length byte is taken modulo 65, then capped by the bytes left and by the buffer: a
        // length byte of 200 gives 5, and a final length byte with nothing after it gives 0.
        const std::size_t count = std::min<std::size_t>({std::size_t{data[at]} % 65, size - at - 1, kReplySize});
        ++at;
        ReplyBuffer reply{};
        std::copy_n(data + at, count, reply.begin());
        device.DispatchReply(reply, static_cast<int>(count));
        at += count;
        {
            std::lock_guard lock(device.queueMutex);
            // Nothing here sends the queued requests, so the queue is cut back to bound memory.
            if (device.reportQueue.size() > 4096) device.reportQueue.clear();
        }
        // What the fault page reads, at the moments it reads it.
        const std::int32_t state = device.crashFetchState;
        if (state >= CrashFetchRegionCount) (void)CrashReportText(device.crashDump, when);
        if (state >= CrashFetchMemory) {
            const CrashDump& dump = device.crashDump;
            // appended carries across replies, so each region is formatted once and the index
            // never runs past the dump's region list.
            while (appended < device.crashRegionIndex && appended < dump.regions.size()) {
                (void)CrashRegionText(dump.regions[appended], dump.buffers[appended]);
                ++appended;
            }
        }
    }
    return 0;
}
