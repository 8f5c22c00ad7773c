/*
 * Creates the three publishers and wraps the SteamVR watcher behind a seam that forwards its
 * atomic flags, start and stop.
 */
#include "eyetracking/outputs.h"

#include "eyetracking/viewer_publisher.h"
#include "eyetracking/vrcft_publisher.h"
#include "eyetracking/vrchat_publisher.h"
#include "steamvr/steamvr_watcher.h"

namespace eyetracking {

RuntimeOutputs MakeRuntimeOutputs() {
    RuntimeOutputs outputs;
    outputs.vrcft = std::make_unique<VRCFTPublisher>();
    outputs.vrchat = std::make_unique<VRChatPublisher>();
    outputs.viewer = std::make_unique<ViewerPublisher>();
    return outputs;
}

bool SteamVRWatcherSeam::vrserver_running() const { return watcher_.vrserver_running.load(); }
bool SteamVRWatcherSeam::selected_app_running() const { return watcher_.selected_app_running.load(); }

void SteamVRWatcherSeam::Start() {
    // Start is skipped while the watcher reports running, so repeated calls do not start it again.
    if (!watcher_.running.load()) watcher_.Start();
}

void SteamVRWatcherSeam::Stop() { watcher_.Stop(); }

}  // namespace eyetracking
