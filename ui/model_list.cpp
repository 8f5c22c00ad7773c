/*
 * Keeps the UI state's filtered model list in step with the model store, and wires the model
 * service client's and the store's events to it. rebuild_model_list refreshes the store from a
 * list of cloud names and copies the store's entries. Under state.guard it then refills
 * state.model_list through model_list_filter and notes whether any name still shows training
 * progress. The installed callbacks start those rebuilds from status, file-list and selection
 * events, and re-select the user's chosen model. The rebuilding_model_list flag, set and cleared
 * under the guard, lets only one rebuild run at a time, and SaveSettings is always called with the
 * guard released.
 */
#include "ui/model_list.h"

#include <algorithm>

#include "core/log.h"
#include "core/settings_file.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"

std::vector<ModelEntry> copy_model_list(const eyetracking::ModelStore& store) { return store.Copy(); }

// The three characters may appear anywhere and in any order. For example "eyes (42%)" counts as
// training, while "eyes (final)" does not.
bool ModelInTraining(const std::string& name) {
    return name.find('(') != std::string::npos && name.find(')') != std::string::npos &&
           name.find('%') != std::string::npos;
}

void rebuild_model_list(UI_Run_State& state, eyetracking::ModelStore& store, std::vector<std::string> cloud_names,
                        bool ends_training) {
    {
        std::lock_guard lock(state.guard);
        // An overlapping caller returns at once without touching the store, so its cloud names are
        // not applied.
        if (state.rebuilding_model_list) return;
        state.rebuilding_model_list = true;
    }
    // The store refresh and the copy run without state.guard held, so other state readers are not
    // held up by them.
    store.Refresh(std::move(cloud_names));
    const std::vector<ModelEntry> models = copy_model_list(store);
    bool save = false;
    {
        std::lock_guard lock(state.guard);
        state.model_list.clear();
        bool training = false;
        for (const ModelEntry& entry : models) {
            const bool local = entry.kind != ModelKindCloud;
            // Filter 0 keeps only cloud entries and 1 keeps only local ones. Any other value, such
            // as 2, keeps both.
            if (local ? state.model_list_filter != 0 : state.model_list_filter != 1) state.model_list.push_back(entry);
            if (ModelInTraining(entry.name)) {
                training = true;
                // training_seen outlives this rebuild, so a later rebuild that finds no training
                // names can tell that training has ended.
                state.training_seen = true;
            }
        }
        // Training ends only when an earlier rebuild saw it, this one sees none, and the caller
        // allows the end. Settings are then saved once.
        if (!training && state.training_seen && ends_training) {
            state.training_seen = false;
            state.model_training = false;
            save = true;
        }
    }
    // The save runs after the guard is released. rebuilding_model_list is still true, so no other
    // rebuild can start until the flag is cleared below.
    if (save) SaveSettings(state);
    std::lock_guard lock(state.guard);
    state.rebuilding_model_list = false;
}

bool SelectStoredModel(eyetracking::ModelStore& store, const std::string& name) {
    for (const ModelEntry& entry : copy_model_list(store)) {
        if (entry.kind != ModelKindCloud && entry.name == name) {
            store.SelectModelAsync(entry);
            return true;
        }
    }
    return false;
}

void InstallModelCallbacks(UI_Run_State& state, eyetracking::ModelServiceClient& client,
                           eyetracking::ModelStore& store, std::function<std::uint64_t()> now) {
    // Every status except Done switches the list to local models and rebuilds it with no cloud
    // names. ends_training is false, so a failed fetch leaves the training state alone.
    client.StatusCallback = [&state, &store](std::int32_t status) {
        if (status == eyetracking::ModelServiceDone) return;
        {
            std::lock_guard lock(state.guard);
            state.model_list_filter = 1;
        }
        rebuild_model_list(state, store, {}, false);
        std::string selected;
        {
            std::lock_guard lock(state.guard);
            selected = state.et_selected_model;
        }
        const eyetracking::LocatedModel located = store.LocateCloudModel(selected);
        const bool keep = (located.in_models_folder || located.in_old_folder) &&
                          !(status == eyetracking::ModelServiceTransportError &&
                            selected.find("s3://") != std::string::npos);
        if (!keep) {
            std::lock_guard lock(state.guard);
            // Unless the user chose another model meanwhile.
            if (state.et_selected_model == selected) state.et_selected_model.clear();
        }
    };
    client.UserIdCallback = [&state, &client](const std::string& id) {
        // An empty id is ignored. The stored value is the client's token, not the id, and it is
        // saved only when it differs from the one already held.
        if (id.empty()) return;
        const std::string token = client.token();
        bool changed = false;
        {
            std::lock_guard lock(state.guard);
            if (state.et_user_token != token) {
                state.et_user_token = token;
                changed = true;
            }
        }
        if (changed) SaveSettings(state);
        Log() << "User ID changed to: " << LogExcerpt(id) << std::endl;
    };
    // This rebuild uses the service's own list, so it may end the training state.
    client.UserFilesCallback = [&state, &store, now = std::move(now)](const std::vector<std::string>& files) {
        rebuild_model_list(state, store, files);
        std::string selected;
        {
            std::lock_guard lock(state.guard);
            // If any file name shows training while none was being tracked, the training clock
            // starts now and model_training is set.
            if (!state.model_training) {
                for (const std::string& name : files) {
                    if (!ModelInTraining(name)) continue;
                    state.training_start = now();
                    state.model_training = true;
                }
            }
            selected = state.et_selected_model;
        }
        // The user's selection is re-applied only when it names a cloud entry exactly.
        if (selected.empty()) return;
        const std::vector<ModelEntry> models = copy_model_list(store);
        const auto found = std::find_if(models.begin(), models.end(), [&](const ModelEntry& entry) {
            return entry.kind == ModelKindCloud && entry.name == selected;
        });
        if (found != models.end()) store.SelectModelAsync(*found);
    };
    store.ModelSelectedCallback = [&state, &store, &client](const std::string& path, bool downloaded) {
        // The list is rebuilt only after a download, from the client's current files. The selected
        // path is stored on every call.
        if (downloaded) rebuild_model_list(state, store, client.files());
        std::lock_guard lock(state.guard);
        state.model_path = path;
    };
}
