#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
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
    // An error page declared longer than the cap: only its start is read.
    bool error_page_over_cap = false;
    std::uint64_t declared = 0;
    bool error_page_cut = false;  // reading the error page stopped at the cap
    bool write_failed = false;
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// The length the answer declared; nullopt when it declared none.
std::optional<std::uint64_t> Declared(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

// At the blank line that ends an answer's headers (each answer's, redirects included), its
// status and declared length are known: a success declared longer than the cap is refused
// before any of its body is read.
std::size_t ReceiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > 2 || (bytes > 0 && data[0] != '\r' && data[0] != '\n')) return bytes;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    const std::optional<std::uint64_t> declared = Declared(transfer->curl);
    const bool over_cap = declared && *declared > transfer->max_body;
    if (over_cap && IsSuccess(status)) {
        transfer->too_long = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    transfer->error_page_over_cap = over_cap;
    transfer->declared = declared.value_or(0);
    return bytes;
}

std::size_t Receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    HttpResponse& response = *transfer->response;
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!IsSuccess(status)) {
        // The cap is for the bodies we keep: an error page keeps its status and its start. It is
        // read to its end while it stays within the cap, so that its length is known.
        if (response.body.size() < kKeptErrorBodyBytes)
            response.body.append(data, std::min(bytes, kKeptErrorBodyBytes - response.body.size()));
        response.body_bytes += bytes;
        if (transfer->error_page_over_cap ? response.body.size() >= kKeptErrorBodyBytes
                                          : response.body_bytes > transfer->max_body) {
            transfer->error_page_cut = true;
            return 0;
        }
        return bytes;
    }
    if (response.body_bytes + bytes > transfer->max_body) {
        transfer->too_long = true;
        return 0;
    }
    response.body_bytes += bytes;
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
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReceiveHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    // An error page declared past the cap is never read whole: its start, however it ends, is
    // the answer.
    const bool error_page_ended =
        transfer.error_page_over_cap && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR);
    const bool answered = result == CURLE_OK || transfer.error_page_cut || error_page_ended;
    if (transfer.error_page_over_cap)
        response.body_bytes = std::max<std::uint64_t>(response.body_bytes, transfer.declared);
    if (answered && IsSuccess(status) && saved && !saved->Commit()) {
        response.transport_error = true;
        response.file_error = true;
        response.error_message = saved->error();
    } else if (!answered) {
        response.transport_error = true;
        if (transfer.write_failed) {
            response.file_error = true;
            response.error_message = saved->error();
        } else if (transfer.too_long) {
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
