#pragma once
// ModelServiceClient: the eye-tracking model service over HTTP. With the user's testing token
// it asks for the user's id and model list (each on a worker thread of its own, reporting
// through the callbacks the UI installs) and downloads model files (on the caller's thread).
//
// Threads: the texts and the list sit behind one mutex (read through the getters); status,
// downloading and files_fetched are atomics. A fetch started for a token that has since been
// replaced drops its results. Shutdown cancels every transfer and joins the fetch threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/worker_threads.h"

namespace platform {
struct HttpResponse;
}

namespace eyetracking {

enum ModelServiceStatus : std::int32_t {
    ModelServiceIdle = 0,
    ModelServiceFetching = 1,
    ModelServiceTransportError = 2,
    ModelServiceFailed = 3,
    ModelServiceExpired = 4,
    ModelServiceDone = 5,
};

// The longest user id kept from the service; a longer one is cut at a character boundary.
constexpr std::size_t kMaxUserIdBytes = 256;
// The longest model key of a list answer; a longer one is left out. A path's limit: the key's
// file name is held to the file-name limit when it is selected.
constexpr std::size_t kMaxModelKeyBytes = 4096;

// The service's address: $ORLUNE_MODEL_SERVICE_URL when set and not empty (a staging service,
// the tests), else our own host on port 8000. Read once, when first asked.
std::string DefaultModelServiceUrl();

// Quotes removed everywhere, then blanks (" \t\n\v\f\r") at both ends.
std::string TrimToken(const std::string& text);
// Ends with ".model" in any case.
bool HasModelSuffix(const std::string& text);

// The model names of a list answer (arrays of names or of objects with a "name", or an object
// holding such arrays), in order, only those with the model suffix.
std::vector<std::string> ParseModelFiles(const std::string& body);
// The user id of a user-id answer, before TrimToken.
std::string ParseUserIdCandidate(const std::string& body);

class ModelServiceClient {
  public:
    // An empty base is DefaultModelServiceUrl(), asked at the first request.
    explicit ModelServiceClient(std::string base = {});
    ModelServiceClient(const ModelServiceClient&) = delete;
    ModelServiceClient& operator=(const ModelServiceClient&) = delete;
    ~ModelServiceClient() { Shutdown(); }

    // Installed before the first fetch starts; they run on the fetch threads.
    std::function<void(const std::string& user_id)> UserIdCallback;
    std::function<void(const std::vector<std::string>& files)> UserFilesCallback;
    std::function<void(std::int32_t status)> StatusCallback;

    // Changed only before the first request (a test's own service); empty: the default.
    std::string base_url;
    long fetch_timeout_ms = 10000;
    long download_timeout_ms = 180000;
    // A model is a few megabytes; a longer answer is not one, and must not fill the disk.
    std::size_t max_model_bytes = std::size_t{512} << 20;

    std::atomic<std::int32_t> status{ModelServiceIdle};
    std::atomic<bool> downloading{false};
    std::atomic<bool> files_fetched{false};

    std::string user_id() const;
    std::string token() const;
    std::vector<std::string> files() const;
    std::string last_download_error() const;
    void ClearLastDownloadError();
    // The download error that the page shows.
    void SetLastDownloadError(std::string error);

    void SetTestingToken(const std::string& text);
    void StartFetchUserId();
    void StartFetchUserFiles();
    void FetchUserId();
    void FetchUserFiles();
    // The model of that cloud key, stored byte for byte at destination; the file appears only
    // once the whole body has been written.
    bool DownloadModel(const std::string& key, const std::filesystem::path& destination);

    // Ends the transfers in flight (within about a second) and joins the fetch threads; no
    // fetch or download starts afterwards.
    void Shutdown();
    bool stopping() const { return stopping_; }

  private:
    struct TokenSnapshot {
        std::string token;
        std::uint64_t generation = 0;
    };
    TokenSnapshot Snapshot() const;
    bool Current(std::uint64_t generation) const;
    // Sets status and tells the callback unless the token changed since the fetch began.
    void Report(std::int32_t outcome, std::uint64_t generation);
    std::string Url(const std::string& path) const;
    // Logs and reports a transport error or a failure status; false for a success.
    bool ReportedFailure(const platform::HttpResponse& response, const char* what, std::uint64_t generation);

    mutable std::mutex mutex_;
    std::string user_id_;
    std::string token_;
    std::vector<std::string> files_;
    std::string last_download_error_;
    std::uint64_t generation_ = 0;  // one more for every token change

    std::atomic<bool> stopping_{false};
    WorkerThreads fetches_;
};

extern ModelServiceClient model_service_client;

}  // namespace eyetracking
