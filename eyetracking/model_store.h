#pragma once
// ModelStore: the models the user can choose. The service's cloud models, the files of the
// older eye-tracking client's folder and the files of our models folder, named for display;
// a selection runs on a worker thread and downloads a cloud model that is not stored yet.
//
// Threads: `models` is rebuilt on the UI, fetch and selection threads and copied by the UI
// every frame: it is only reached under the store's mutex (Refresh, Copy). Selection threads
// are kept until Shutdown joins them.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/shared_types.h"
#include "core/worker_threads.h"

namespace eyetracking {

class ModelServiceClient;

// Why a cloud key gives no file name of the models folder.
enum class ModelKeyRefusal : std::int32_t { None, NamesNoFile, HoldsNul, TooLong };
// The reason in the log's words.
const char* ModelKeyRefusalReason(ModelKeyRefusal refusal);

struct LocatedModel {
    bool in_models_folder = false;
    bool in_old_folder = false;
    std::string models_folder_path;
    std::string old_folder_path;
    // None when the key gives a file name of the models folder; otherwise why it does not.
    ModelKeyRefusal refused = ModelKeyRefusal::None;
};

// The name shown for a model key or file name; also the form in which removals and labels
// are kept (taken with skip_label).
std::string ModelDisplayName(const std::string& key, bool skip_label, const UI_Run_State& state);

// The local file name of a cloud key (the segment before the last, "_", the last); empty
// with the reason in `refused` when that name could leave the models folder.
std::string LocalModelName(const std::string& key, ModelKeyRefusal* refused = nullptr);

class ModelStore {
  public:
    // roaming: the user's data folder, where the older client kept its models (empty: there is
    // none); without one, the session's data folder at each use.
    ModelStore(UI_Run_State& state, ModelServiceClient& client,
               std::optional<std::filesystem::path> roaming = std::nullopt);
    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;
    ~ModelStore() { Shutdown(); }

    // Installed before the first selection; runs on the selection thread.
    std::function<void(const std::string& path, bool download_attempted)> ModelSelectedCallback;

    const std::string old_models_folder = "godot/app_userdata/Orlune Eyetracking/models";
    std::string models_folder = "eyetracking/Models";

    void Refresh(std::vector<std::string> cloud_names);
    std::vector<ModelEntry> Copy() const;
    LocatedModel LocateCloudModel(const std::string& key) const;
    void SelectModelAsync(ModelEntry entry);
    // Removes what downloads killed before their end left in the models folder.
    int RemoveStaleDownloads() const;
    void SelectModelWorker(const ModelEntry& entry);
    // The older client's models folder; empty without a data folder.
    std::filesystem::path OldFolder() const;

    // Why the last selection's key was refused before any download, for the page to say in
    // the user's language; None once a selection begins.
    ModelKeyRefusal last_refusal() const { return last_refusal_; }

    // Joins every selection thread; none starts afterwards.
    void Shutdown() { selections_.JoinAll(); }

  private:
    UI_Run_State& state_;
    ModelServiceClient& client_;
    const std::optional<std::filesystem::path> roaming_;
    mutable std::mutex mutex_;
    std::vector<ModelEntry> models_;
    std::atomic<ModelKeyRefusal> last_refusal_{ModelKeyRefusal::None};
    WorkerThreads selections_;
};

extern ModelStore model_store;

}  // namespace eyetracking
