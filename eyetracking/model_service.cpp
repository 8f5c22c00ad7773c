/*
 * Talks to the model service with a testing token. Setting a new token clears the stored user id
 * and model list, bumps a generation counter and starts two background fetches through fetches_.
 * Each fetch takes the token and generation together under mutex_, runs an HTTP GET with the token
 * as a bearer header, and stores its answer or reports a status only while that generation is
 * still current, so answers meant for a replaced token are dropped. Model downloads run on the
 * caller's thread and stream into a file. Shutdown raises stopping_, which every request carries
 * as its cancel flag, then joins the fetches.
 */
#include "eyetracking/model_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/utf.h"
#include "platform/files.h"
#include "platform/http.h"

namespace eyetracking {
namespace {

constexpr const char* kBlanks = " \t\n\v\f\r";

// Cuts from the first to the last non-blank character inclusive, e.g. "  ab \n" gives "ab"; text
// made only of blanks gives an empty string.
std::string TrimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Takes plain strings and objects with a string "name"; any other item is skipped without a
// message.
void CollectNames(const Json& array, std::vector<std::string>& names) {
    for (const Json& item : array.array_items()) {
        if (item.is_string())
            names.push_back(item.string_value());
        else if (item.is_object() && item["name"].is_string())
            names.push_back(item["name"].string_value());
    }
}

}  // namespace

// The static is built once, at the first call: the variable's value when it is set and non-empty,
// otherwise the built-in default.
std::string DefaultModelServiceUrl() {
    // Read at the first request, never before main: a root run's environment is reset first.
    static const std::string url = [] {
        const char* given = std::getenv("ORLUNE_MODEL_SERVICE_URL");
        return std::string(given && *given ? given : "http://eyetracking.vantorell.com:8000");
    }();
    return url;
}

// Removes every quote character anywhere in the text, not only at its ends, then trims blanks: "
// 'ab\"c' " becomes "abc".
std::string TrimToken(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c != '"' && c != '\'') kept += c;
    return TrimBlanks(kept);
}

// Only the text's character is lowered, and the suffix is already lowercase, so "Eye.MODEL"
// matches. Text shorter than the six-character suffix never does.
bool HasModelSuffix(const std::string& text) {
    static constexpr std::string_view kSuffix = ".model";
    if (text.size() < kSuffix.size()) return false;
    return std::equal(kSuffix.begin(), kSuffix.end(), text.end() - static_cast<std::ptrdiff_t>(kSuffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A body that parses to neither an array nor an object gives an empty list. From an object, the
// names of all its array members are joined into one list.
std::vector<std::string> ParseModelFiles(const std::string& body) {
    std::string error;
    const Json json = Json::parse(body, error);
    std::vector<std::string> names;
    if (json.is_array()) {
        CollectNames(json, names);
    } else if (json.is_object()) {
        // Members in key order, as the service's own JSON library writes them.
        for (const auto& [key, value] : json.object_items())
            if (value.is_array()) CollectNames(value, names);
    }
    // The suffix filter runs after collecting, so strings and "name" entries are filtered alike.
    std::erase_if(names, [](const std::string& name) { return !HasModelSuffix(name); });
    return names;
}

// Plain text comes back trimmed as it is. JSON is tried only when the text starts with a brace or
// a bracket. If parsing fails or no string "user_id" is found, the trimmed body itself is
// returned, so {"id":1} comes back whole. In an array, the first object that has a string
// "user_id" wins.
std::string ParseUserIdCandidate(const std::string& body) {
    const std::string candidate = TrimBlanks(body);
    if (candidate.empty() || (candidate[0] != '{' && candidate[0] != '[')) return candidate;
    std::string error;
    const Json json = Json::parse(candidate, error);
    if (!error.empty()) return candidate;
    if (json.is_object()) {
        if (json["user_id"].is_string()) return json["user_id"].string_value();
    } else if (json.is_array()) {
        for (const Json& item : json.array_items())
            if (item.is_object() && item["user_id"].is_string()) return item["user_id"].string_value();
    }
    return candidate;
}

ModelServiceClient::ModelServiceClient(std::string base) : base_url(std::move(base)) {}

std::string ModelServiceClient::user_id() const {
    std::lock_guard lock(mutex_);
    return user_id_;
}
std::string ModelServiceClient::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}
std::vector<std::string> ModelServiceClient::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}
std::string ModelServiceClient::last_download_error() const {
    std::lock_guard lock(mutex_);
    return last_download_error_;
}
void ModelServiceClient::ClearLastDownloadError() { SetLastDownloadError({}); }
void ModelServiceClient::SetLastDownloadError(std::string error) {
    std::lock_guard lock(mutex_);
    last_download_error_ = std::move(error);
}

ModelServiceClient::TokenSnapshot ModelServiceClient::Snapshot() const {
    std::lock_guard lock(mutex_);
    return {token_, generation_};
}

bool ModelServiceClient::Current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == generation_;
}

// A report for an old generation changes neither status nor the callback. For a current one,
// status is set before StatusCallback runs.
void ModelServiceClient::Report(std::int32_t outcome, std::uint64_t generation) {
    if (!Current(generation)) return;
    status = outcome;
    if (StatusCallback) StatusCallback(outcome);
}

// All trailing slashes and backslashes are stripped, so a base of "svc//" with "/get_model" gives
// "svc/get_model".
std::string ModelServiceClient::Url(const std::string& path) const {
    std::string base = base_url.empty() ? DefaultModelServiceUrl() : base_url;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    return base + path;
}

namespace {

platform::HttpRequest Request(std::string url, const std::string& token, long timeout_ms,
                              const std::atomic<bool>& cancel) {
    // CR and LF are removed so the token cannot end the header line early.
    std::string bearer = token;
    std::erase_if(bearer, [](char c) { return c == '\r' || c == '\n'; });
    platform::HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + bearer}};
    request.timeout_ms = timeout_ms;
    request.cancel = &cancel;
    return request;
}

}  // namespace

void ModelServiceClient::SetTestingToken(const std::string& text) {
    std::string trimmed = TrimToken(text);
    const bool has_token = !trimmed.empty();
    {
        // One step, so that no fetch ever sees the token half replaced.
        std::lock_guard lock(mutex_);
        // The text as handed over against the trimmed token: a quoted text resets every time.
        if (text == token_) return;
        user_id_.clear();
        files_.clear();
        token_ = std::move(trimmed);
        ++generation_;
    }
    Log() << "User data has been reset" << std::endl;
    Log() << "Testing token updated." << std::endl;
    // An empty token still clears the user data, but it starts no fetch and leaves status as it
    // was.
    if (has_token) {
        status = ModelServiceFetching;
        StartFetchUserId();
        StartFetchUserFiles();
    }
}

// Unlike StartFetchUserFiles, there is no token check here; FetchUserId logs and returns when the
// token is empty.
void ModelServiceClient::StartFetchUserId() {
    if (stopping_) return;
    fetches_.Start([this] { FetchUserId(); });
}

void ModelServiceClient::StartFetchUserFiles() {
    if (stopping_ || token().empty()) return;
    fetches_.Start([this] { FetchUserFiles(); });
}

// Returns true when the response was a failure and has been logged and reported. A transport error
// with status 0 maps to TransportError, and one with a status to Failed. A non-2xx answer whose
// body contains "expired" anywhere maps to Expired, and any other to Failed.
bool ModelServiceClient::ReportedFailure(const platform::HttpResponse& response, const char* what,
                                         std::uint64_t generation) {
    if (response.transport_error) {
        Log() << "HTTP error for " << what << ": " << response.error_message << std::endl;
        // A transfer cut short after its status line still had an answer from the service.
        Report(response.status != 0 ? ModelServiceFailed : ModelServiceTransportError, generation);
        return true;
    }
    if (IsSuccess(response.status)) return false;
    Log() << "API request returned failure for " << what << ". Status code: " << response.status << std::endl;
    Log() << "Error response: " << LogExcerpt(response.body, response.body_bytes) << std::endl;
    const bool expired = response.body.find("expired") != std::string::npos;
    Report(expired ? ModelServiceExpired : ModelServiceFailed, generation);
    return true;
}

void ModelServiceClient::FetchUserId() {
    const TokenSnapshot snapshot = Snapshot();
    if (snapshot.token.empty()) {
        Log() << "Cannot fetch user ID: Testing token is empty" << std::endl;
        return;
    }
    const platform::HttpResponse response =
        platform::HttpGet(Request(Url("/get_user_id"), snapshot.token, fetch_timeout_ms, stopping_));
    if (ReportedFailure(response, "UserId", snapshot.generation)) return;
    // The id is unquoted and trimmed again after parsing, because a JSON "user_id" value is not
    // trimmed by the parser step.
    std::string id = TrimToken(ParseUserIdCandidate(response.body));
    if (id.size() > kMaxUserIdBytes) {
        // Drawn every frame and logged on change: an id is short, whatever the service sends.
        Log() << "User ID from the service cut to its first " << kMaxUserIdBytes << " bytes of " << id.size()
              << std::endl;
        // The id is shortened to the length Utf8PrefixLength gives for the byte limit, not blindly
        // to the limit.
        id.resize(Utf8PrefixLength(id, kMaxUserIdBytes));
    }
    // The comparison and the store happen under the lock. The log line and UserIdCallback run
    // after it is released.
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (snapshot.generation != generation_) {
            Log() << "User ID answer for a replaced token dropped" << std::endl;
            return;
        }
        if (id != user_id_) {
            user_id_ = id;
            changed = true;
        }
    }
    if (changed) {
        Log() << "User ID updated: " << LogExcerpt(id) << std::endl;
        if (UserIdCallback) UserIdCallback(id);
    }
    Report(ModelServiceDone, snapshot.generation);
}

void ModelServiceClient::FetchUserFiles() {
    const TokenSnapshot snapshot = Snapshot();
    const platform::HttpResponse response =
        platform::HttpGet(Request(Url("/get_user_files"), snapshot.token, fetch_timeout_ms, stopping_));
    // files_fetched is set whatever the outcome: after a failure, and after an answer that is then
    // dropped for a replaced token.
    files_fetched = true;
    if (ReportedFailure(response, "user models", snapshot.generation)) return;
    std::vector<std::string> names = ParseModelFiles(response.body);
    // Over-long names are dropped entirely rather than shortened, and only their count is logged.
    const std::size_t left_out = std::erase_if(names, [](const std::string& name) { return name.size() > kMaxModelKeyBytes; });
    if (left_out > 0) Log() << "Model list: " << left_out << " names longer than allowed left out" << std::endl;
    {
        std::lock_guard lock(mutex_);
        if (snapshot.generation != generation_) {
            Log() << "Model list answer for a replaced token dropped" << std::endl;
            return;
        }
        files_ = names;
    }
    // The callback gets the local copy, so it can run without mutex_ held.
    status = ModelServiceDone;
    if (UserFilesCallback) UserFilesCallback(names);
    Report(ModelServiceDone, snapshot.generation);
}

// Runs on the calling thread and blocks until the transfer ends. The downloading flag is true for
// that span. Every failure path leaves a user-facing message in last_download_error.
bool ModelServiceClient::DownloadModel(const std::string& key, const std::filesystem::path& destination) {
    const std::string current = token();
    if (current.empty()) {
        Log() << "Cannot download model: Testing token is empty" << std::endl;
        return false;
    }
    downloading = true;
    ClearLastDownloadError();
    auto fail = [&](std::string error) {
        SetLastDownloadError(std::move(error));
        downloading = false;
        return false;
    };

    std::string made;
    // Missing parent folders are created with mode 0700. A destination with no parent part skips
    // this step.
    if (destination.has_parent_path() && !platform::MakeFolders(destination.parent_path(), 0700, &made)) {
        Log() << "Failed to create the folder of " << destination.string() << ": " << made << std::endl;
        return fail("Failed to download model: could not write file.");
    }
    platform::HttpRequest request = Request(Url("/get_model"), current, download_timeout_ms, stopping_);
    // The key travels as the model_s3_uri query parameter, and max_body caps the body at
    // max_model_bytes.
    request.query = {{"model_s3_uri", key}};
    request.max_body = max_model_bytes;
    // Saved as it arrives and renamed over the destination at its end, so a model file is
    // always whole and a large one never sits in memory.
    request.save_to = destination;
    const platform::HttpResponse response = platform::HttpGet(request);
    // The file error is checked first, then the transport error, then the HTTP status, so a failed
    // write is reported as such even when the network also failed.
    if (response.file_error) {
        Log() << "Failed to write the model to " << destination.string() << ": " << response.error_message
              << std::endl;
        return fail("Failed to download model: could not write file.");
    }
    if (response.transport_error) {
        Log() << "HTTP error in DownloadModel: " << response.error_message << std::endl;
        return fail("Failed to download model: network error.");
    }
    if (!IsSuccess(response.status)) {
        Log() << "Failed to download model. Status code: " << response.status << std::endl;
        Log() << "Error response: " << LogExcerpt(response.body, response.body_bytes) << std::endl;
        return fail("Failed to download model: HTTP " + std::to_string(response.status));
    }
    Log() << "Model downloaded and saved to: " << destination.string() << std::endl;
    downloading = false;
    return true;
}

void ModelServiceClient::Shutdown() {
    // The flag is raised before joining, so that no new fetch starts and running requests see the
    // cancel flag.
    stopping_ = true;
    fetches_.JoinAll();
}

}  // namespace eyetracking

namespace eyetracking {
// The process-wide client, built with an empty base, so Url falls back to DefaultModelServiceUrl.
ModelServiceClient model_service_client;
}  // namespace eyetracking
