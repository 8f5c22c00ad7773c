#include "steamvr/steamvr_watcher.h"

// Built before main runs and destroyed after it returns.
SteamVRWatcher steamvr_watcher;
