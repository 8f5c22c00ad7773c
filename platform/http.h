#pragma once
// One HTTP GET through libcurl, with its errors turned into ours: whether the request failed
// below HTTP (with libcurl's message), the status the server gave, and the body.
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
    std::string url;                                          // scheme, host, port and path, no query
    std::vector<std::pair<std::string, std::string>> query;   // escaped here, in order
    std::vector<std::pair<std::string, std::string>> headers;  // values must hold no CR or LF
    long timeout_ms = 10000;                                  // the whole transfer
    std::size_t max_body = std::size_t{16} << 20;              // a longer body is a transport error
    const std::atomic<bool>* cancel = nullptr;                // set: the transfer ends within about a second
};

struct HttpResponse {
    bool transport_error = false;  // no complete HTTP exchange (refused, time-out, cut short, cancelled)
    std::string error_message;     // libcurl's text for a transport error
    long status = 0;               // the status line's code; 0 when none arrived
    std::string body;
};

HttpResponse HttpGet(const HttpRequest& request);

}  // namespace platform
