#pragma once
// The UI's side of the model service and the model store: the filtered model list
// (`model_list` of the state), the training state of the user's newest model, and the four
// callbacks the frame loop installs at start-up.
//
// Threads: the callbacks run on the client's fetch threads and the store's selection threads,
// rebuild_model_list also on the UI thread. The state's fields change under its guard; the
// store's directory walks run outside it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/shared_types.h"

namespace eyetracking {
class ModelServiceClient;
class ModelStore;
}  // namespace eyetracking

// A copy of the store's list, taken under the store's lock.
std::vector<ModelEntry> copy_model_list(const eyetracking::ModelStore& store);

// The service shows training progress as a percentage in parentheses.
bool ModelInTraining(const std::string& name);

// Rebuilds the store's list from the cloud names and the state's list through the filter.
// A rebuild that finds another under way is dropped. Only a rebuild from a list the service
// sent may end the training state (ends_training): one from a failed fetch knows nothing of it.
void rebuild_model_list(UI_Run_State& state, eyetracking::ModelStore& store, std::vector<std::string> cloud_names,
                        bool ends_training = true);

// Installs the status, user-id and file-list callbacks into the client and the model-selected
// callback into the store. now: whole seconds of the wall clock.
void InstallModelCallbacks(UI_Run_State& state, eyetracking::ModelServiceClient& client,
                           eyetracking::ModelStore& store, std::function<std::uint64_t()> now);

// Selects the first stored (not cloud) model of exactly that name; false when there is none.
bool SelectStoredModel(eyetracking::ModelStore& store, const std::string& name);
