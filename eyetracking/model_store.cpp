/*
 * Builds the list of models the user can pick and turns a pick into a file path. Refresh puts
 * cloud names first, then the "*.model" files of the older client's folder, then those of the
 * models folder. Any entry whose unlabelled display name is in the run state's removed list is
 * dropped, and the result is swapped in under the store's mutex, which Copy also takes.
 * SelectModelAsync runs SelectModelWorker on a selection thread. The worker maps a cloud key to a
 * local name, looks for it in both folders, downloads it into the models folder when neither has
 * it, and reports the path through ModelSelectedCallback.
 */
#include "eyetracking/model_store.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/utils.h"
#include "eyetracking/model_service.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/session.h"

namespace eyetracking {
namespace {

// Cuts the six characters of ".model" only when HasModelSuffix matches, in any case: "eyes.MODEL"
// becomes "eyes", while "eyes.bin" comes back unchanged.
std::string WithoutModelSuffix(std::string name) {
    if (HasModelSuffix(name)) name.resize(name.size() - 6);
    return name;
}

// The time-stamp segment of a key, such as 2025-01-15_10-30-00.
bool IsTimeStamp(const std::string& segment) {
    // Only the length and the presence of one '-' and one '_' are checked, not the digits, so any
    // 19-character segment of that shape counts.
    return segment.size() == 19 && segment.find('-') != std::string::npos && segment.find('_') != std::string::npos;
}

// NAME_MAX of the usual Linux file systems; a download's temporary name is longer than the
// model's, and must fit as well.
constexpr std::size_t kMaxFileName = 255 - platform::kSaveToNameExtra;

}  // namespace

// The first stamp-like segment is joined to the next one, without its suffix, as "stamp/next".
// Segments {u, 2025-01-15_10-30-00, eyes.model} give "2025-01-15_10-30-00/eyes". With no stamp,
// the last segment without its suffix is used, and no segments give "". With skip_label the
// function returns before taking the guard.
std::string ModelDisplayName(const std::string& key, bool skip_label, const UI_Run_State& state) {
    const std::vector<std::string> segments = SplitString(key);
    std::string name;
    const auto stamp = std::find_if(segments.begin(), segments.end(), IsTimeStamp);
    if (stamp != segments.end()) {
        name = *stamp;
        if (std::next(stamp) != segments.end()) name += "/" + WithoutModelSuffix(*std::next(stamp));
    } else if (!segments.empty()) {
        name = WithoutModelSuffix(segments.back());
    }
    if (skip_label) return name;
    std::lock_guard lock(state.guard);
    const auto label = state.et_labeled_models.find(name);
    return label == state.et_labeled_models.end() ? name : label->second;
}

// None, like any value outside the enum, falls through to an empty text.
const char* ModelKeyRefusalReason(ModelKeyRefusal refusal) {
    switch (refusal) {
        case ModelKeyRefusal::NamesNoFile: return "the key names no file";
        case ModelKeyRefusal::HoldsNul: return "the key holds a NUL character";
        case ModelKeyRefusal::TooLong: return "the file name would be too long";
        case ModelKeyRefusal::None: break;
    }
    return "";
}

// Both '/' and '\\' split the key. The list starts with one empty piece, so back() exists even for
// an empty key, whose empty file is then refused.
std::string LocalModelName(const std::string& key, ModelKeyRefusal* refused) {
    std::vector<std::string> pieces{""};
    for (char c : key) {
        if (c == '/' || c == '\\')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    const std::string file = pieces.back();
    std::string parent;
    // std::next skips the file piece, and empty pieces from doubled or leading separators are
    // passed over. For "a/b//c.model", the parent is "b" and the name is "b_c.model".
    for (auto it = std::next(pieces.rbegin()); it != pieces.rend(); ++it) {
        if (!it->empty()) {
            parent = *it;
            break;
        }
    }
    ModelKeyRefusal reason = ModelKeyRefusal::None;
    std::string local = parent.empty() ? file : parent + "_" + file;
    // The name becomes a file of the models folder: it must stay one plain name there.
    if (file.empty() || file == "." || file == "..")
        reason = ModelKeyRefusal::NamesNoFile;
    else if (local.find('\0') != std::string::npos)
        reason = ModelKeyRefusal::HoldsNul;
    else if (local.size() > kMaxFileName)
        reason = ModelKeyRefusal::TooLong;
    // On any refusal the name is empty, which callers test. The checks run in order: no file
    // first, then NUL, then length.
    if (reason != ModelKeyRefusal::None) local.clear();
    if (refused) *refused = reason;
    return local;
}

ModelStore::ModelStore(UI_Run_State& state, ModelServiceClient& client,
                       std::optional<std::filesystem::path> roaming)
    : state_(state), client_(client), roaming_(std::move(roaming)) {}

// A given roaming path is used even when it is empty, which means there is no older folder.
// Without one, DataHome is asked at each call.
std::filesystem::path ModelStore::OldFolder() const {
    const std::filesystem::path roaming = roaming_ ? *roaming_ : platform::DataHome();
    if (roaming.empty()) return {};
    return roaming / old_models_folder;
}

namespace {

// The "*.model" files directly in folder (the extension compared exactly), in directory
// order. Files of subfolders are left out: a selection finds a model as folder/name.
void AppendFolder(const std::filesystem::path& folder, const std::string& folder_text, std::int32_t kind,
                  const std::vector<std::string>& removed, const UI_Run_State& state,
                  std::vector<ModelEntry>& models) {
    // Errors from is_directory or from the iterator end the scan quietly. An entry whose type
    // cannot be read is skipped.
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (!it->is_regular_file(type_error) || it->path().extension() != ".model") continue;
        const std::string name = it->path().filename().string();
        // Removals are compared by the display name without its label, the form in which they are
        // stored.
        if (std::find(removed.begin(), removed.end(), ModelDisplayName(name, true, state)) != removed.end()) continue;
        models.push_back({name, folder_text, kind});
    }
}

}  // namespace

void ModelStore::Refresh(std::vector<std::string> cloud_names) {
    // The removed list is copied and the guard released, so the folder scans run without holding
    // the run state's guard.
    std::vector<std::string> removed;
    {
        std::lock_guard lock(state_.guard);
        removed = state_.et_removed_models;
    }
    std::vector<ModelEntry> models;
    for (std::string& name : cloud_names) {
        if (std::find(removed.begin(), removed.end(), ModelDisplayName(name, true, state_)) != removed.end()) continue;
        // Cloud entries carry the models folder, where a download will put them.
        models.push_back({std::move(name), models_folder, ModelKindCloud});
    }
    const std::filesystem::path old_folder = OldFolder();
    AppendFolder(old_folder, old_folder.string(), ModelKindOldFolder, removed, state_, models);
    AppendFolder(models_folder, models_folder, ModelKindLocal, removed, state_, models);
    // Only the swap is done under mutex_, so Copy on the UI thread never waits on disk reads.
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

std::vector<ModelEntry> ModelStore::Copy() const {
    std::lock_guard lock(mutex_);
    return models_;
}

// A failing exists check counts as absent. The old-folder path stays empty when there is no data
// folder.
LocatedModel ModelStore::LocateCloudModel(const std::string& key) const {
    LocatedModel located;
    const std::string local = LocalModelName(key, &located.refused);
    if (local.empty()) return located;
    std::error_code ec;
    located.models_folder_path = (std::filesystem::path(models_folder) / local).string();
    located.in_models_folder = std::filesystem::exists(located.models_folder_path, ec);
    const std::filesystem::path old_folder = OldFolder();
    if (!old_folder.empty()) {
        located.old_folder_path = (old_folder / local).string();
        located.in_old_folder = std::filesystem::exists(located.old_folder_path, ec);
    }
    return located;
}

int ModelStore::RemoveStaleDownloads() const {
    // Downloads are the only files written there, named after keys that end in ".model".
    // Matched exactly: the suffix of a key in any case.
    return platform::RemoveStaleTemporariesIn(models_folder, {"*.[Mm][Oo][Dd][Ee][Ll]"});
}

void ModelStore::SelectModelAsync(ModelEntry entry) {
    // The entry is moved into the task, so the thread owns its copy. When Start refuses, the
    // selection is dropped and only logged.
    if (!selections_.Start([this, entry = std::move(entry)] { SelectModelWorker(entry); }))
        Log() << "Model selection not started: the program is closing" << std::endl;
}

void ModelStore::SelectModelWorker(const ModelEntry& entry) {
    std::error_code ec;
    // The selection goes on: a stored model may still be found, and a download reports the failure.
    if (std::string made; !platform::MakeFolders(models_folder, 0700, &made))
        Log() << "Failed to create the models folder " << models_folder << ": " << made << std::endl;
    Log() << "Model selected: " << LogExcerpt(entry.name) << std::endl;
    client_.ClearLastDownloadError();
    // This is reset before every selection, so the page shows only this selection's refusal.
    last_refusal_ = ModelKeyRefusal::None;

    if (entry.kind == ModelKindCloud) {
        const LocatedModel located = LocateCloudModel(entry.name);
        if (located.refused != ModelKeyRefusal::None) {
            Log() << "Model key refused (" << ModelKeyRefusalReason(located.refused) << "): " << LogExcerpt(entry.name)
                  << std::endl;
            last_refusal_ = located.refused;
            // A refused key ends the selection without calling ModelSelectedCallback.
            return;
        }
        if (!located.in_models_folder && !located.in_old_folder) {
            Log() << "Model not found locally, downloading..." << std::endl;
            // An earlier download killed before its rename may have left a model-sized temporary.
            RemoveStaleDownloads();
            // The result is not checked: the callback always gets download_attempted true, and the
            // page learns of a failure from the client's last download error.
            client_.DownloadModel(entry.name, located.models_folder_path);
            if (ModelSelectedCallback) ModelSelectedCallback(located.models_folder_path, true);
        } else if (ModelSelectedCallback) {
            // The models folder is preferred when both folders hold the file.
            ModelSelectedCallback(located.in_models_folder ? located.models_folder_path : located.old_folder_path,
                                  false);
        }
        return;
    }
    const std::string path = entry.folder + "/" + entry.name;
    // A local entry is reported even when its file is missing; the failure is only logged.
    if (!std::filesystem::exists(path, ec)) Log() << "Failed to find local model: " << path << std::endl;
    if (ModelSelectedCallback) ModelSelectedCallback(path, false);
}

}  // namespace eyetracking

namespace eyetracking {
ModelStore model_store(ui_run_state, model_service_client);
}  // namespace eyetracking
