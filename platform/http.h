#pragma once
// One HTTP GET through libcurl, with its errors turned into ours: whether the request failed
// below HTTP (with libcurl's message), the status the server gave, and the body.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
    std::string url;                                          // scheme, host, port and path, no query
    std::vector<std::pair<std::string, std::string>> query;   // escaped here, in order
    std::vector<std::pair<std::string, std::string>> headers;  // values must hold no CR or LF
    long timeout_ms = 10000;                                  // the whole transfer
    // A longer success, declared or arriving, is a transport error; of a longer error page
    // only the start is read, and it keeps its status.
    std::size_t max_body = std::size_t{16} << 20;
    const std::atomic<bool>* cancel = nullptr;                // set: the transfer ends within about a second
    // Set: a success's body goes, as it arrives, to a ReplacementFile of this path (platform/files.h),
    // committed once the body is whole. On any failure the path is untouched and no temporary stays.
    std::filesystem::path save_to;
};

// The most that the temporary's name of a save_to adds to the name of the file it replaces:
// ".<name>.<pid>.<n>.tmp", the form that RemoveStaleTemporaries clears after a killed run.
constexpr std::size_t kSaveToNameExtra = 1 + 1 + 10 + 1 + 10 + 4;

// What is kept of a failure status's body (an error page may be of any size).
constexpr std::size_t kKeptErrorBodyBytes = 64u << 10;

struct HttpResponse {
    bool transport_error = false;  // no complete HTTP exchange (refused, time-out, cut short, cancelled)
    std::string error_message;     // libcurl's text for a transport error
    long status = 0;               // the status line's code; 0 when none arrived
    std::string body;              // empty when saved; of a failure status only its start
    // How many bytes of body arrived in all; of an error page declared past the cap, what it declared.
    std::size_t body_bytes = 0;
    bool file_error = false;       // with save_to: the file could not be written (error_message says why)
};

HttpResponse HttpGet(const HttpRequest& request);

}  // namespace platform
