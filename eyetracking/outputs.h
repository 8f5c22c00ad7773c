#pragma once
// The program's outputs and watcher for the runtime: the VRCFaceTracking, VRChat and viewer
// stages, and the SteamVRWatcher behind the runtime's watcher seam.
#include "eyetracking/runtime.h"
#include "eyetracking/steamvr_presence.h"

class SteamVRWatcher;

namespace eyetracking {

// The three outputs in the runtime's order.
RuntimeOutputs MakeRuntimeOutputs();

class SteamVRWatcherSeam : public WatcherSeam {
  public:
    explicit SteamVRWatcherSeam(SteamVRWatcher& watcher) : watcher_(watcher) {}
    bool vrserver_running() const override;
    bool selected_app_running() const override;
    void Start() override;
    void Stop() override;

  private:
    SteamVRWatcher& watcher_;
};

}  // namespace eyetracking
