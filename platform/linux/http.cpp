#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/files.h"

namespace platform {
namespace {

struct Transfer {
    CURL* curl;
    HttpResponse* response;
    std::size_t max_body;
    const std::atomic<bool>* cancel;
    ReplacementFile* saved;
    bool too_long = false;
    bool write_failed = false;
};

std::size_t Receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    HttpResponse& response = *transfer->response;
    const std::size_t bytes = size * count;
    if (response.body_bytes + bytes > transfer->max_body) {
        transfer->too_long = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    response.body_bytes += bytes;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // An error page is read to its end, but only its start is kept.
        if (response.body.size() < kKeptErrorBodyBytes)
            response.body.append(data, std::min(bytes, kKeptErrorBodyBytes - response.body.size()));
        return bytes;
    }
    if (transfer->saved) {
        if (transfer->saved->Write(std::string_view(data, bytes))) return bytes;
        transfer->write_failed = true;
        return 0;
    }
    response.body.append(data, bytes);
    return bytes;
}

// libcurl calls this about once a second even while nothing arrives, so a cancel is seen soon.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->cancel && transfer->cancel->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpResponse HttpGet(const HttpRequest& request) {
    // curl_global_init is not thread-safe itself; once for the whole process.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpResponse response;
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        response.transport_error = true;
        response.error_message = "could not start a transfer";
        return response;
    }
    CURL* c = curl.get();

    std::string url = request.url;
    char separator = '?';
    for (const auto& [name, value] : request.query) {
        std::unique_ptr<char, decltype(&curl_free)> n(curl_easy_escape(c, name.data(), static_cast<int>(name.size())),
                                                       &curl_free);
        std::unique_ptr<char, decltype(&curl_free)> v(
            curl_easy_escape(c, value.data(), static_cast<int>(value.size())), &curl_free);
        if (!n || !v) {
            response.transport_error = true;
            response.error_message = "could not encode the query";
            return response;
        }
        url += separator;
        url += n.get();
        url += '=';
        url += v.get();
        separator = '&';
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) {
            response.transport_error = true;
            response.error_message = "could not build the headers";
            return response;
        }
        headers.release();
        headers.reset(grown);
    }

    // Opened before any byte is asked for: a file that cannot be written fails at once.
    std::optional<ReplacementFile> saved;
    if (!request.save_to.empty()) {
        saved.emplace();
        if (!saved->Open(request.save_to)) {
            response.transport_error = true;
            response.file_error = true;
            response.error_message = saved->error();
            return response;
        }
    }
    Transfer transfer{c, &response, request.max_body, request.cancel, saved ? &*saved : nullptr};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Time-outs must not use signals in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // A model may be served from storage through a redirect; only to HTTP(S) and not for ever.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // A declared size over the cap is refused before any of the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    const bool success = result == CURLE_OK && status >= 200 && status <= 299;
    if (success && saved && !saved->Commit()) {
        response.transport_error = true;
        response.file_error = true;
        response.error_message = saved->error();
    } else if (result != CURLE_OK) {
        response.transport_error = true;
        if (transfer.write_failed) {
            response.file_error = true;
            response.error_message = saved->error();
        } else if (transfer.too_long || result == CURLE_FILESIZE_EXCEEDED) {
            response.error_message = "the answer is longer than allowed";
        } else if (result == CURLE_ABORTED_BY_CALLBACK) {
            response.error_message = "cancelled";
        } else {
            response.error_message = error[0] ? error : curl_easy_strerror(result);
        }
    }
    return response;
}

}  // namespace platform
