/*
 * Defines the program-wide SteamVR watcher and the lighthouse job runner, whose services are
 * filled in during static initialisation, before main runs.
 */
#include "core/entry.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "platform/desktop.h"
#include "steamvr/lighthouse_jobs.h"
#include "steamvr/steamvr_watcher.h"

// Built before main runs and destroyed after it returns.
SteamVRWatcher steamvr_watcher;

namespace {

LighthouseJobServices ProgramLighthouseServices() {
    LighthouseJobServices services;
    services.device = &headset_device;
    services.ui = &ui_shared;
    services.slot = &LighthouseJobThread;
    // Each job's failure text appears in the desktop message box, with caption text 87.
    services.message_box = [](const std::string& text) { platform::ShowMessageBox(text, GetText(87)); };
    return services;
}

}  // namespace

// Only addresses of the other globals are stored here, so it does not matter which file's globals
// are built first.
LighthouseJobs lighthouse_jobs(ProgramLighthouseServices());
