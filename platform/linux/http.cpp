#include "platform/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/files.h"

namespace platform {
namespace {

// The file a body is saved to: written as it arrives, beside the path it replaces.
class SavedBody {
  public:
    explicit SavedBody(std::filesystem::path path)
        : path_(std::move(path)), dir_(path_.has_parent_path() ? path_.parent_path() : ".") {
        // Named as every rewrite's temporary, so that the sweep at start finds one a kill left.
        temp_ = TemporaryFileFor(path_);
    }
    SavedBody(const SavedBody&) = delete;
    SavedBody& operator=(const SavedBody&) = delete;
    ~SavedBody() { Abandon(); }

    // Before any byte is asked for: a name the folder cannot hold would fail only at the end.
    bool NamesFit(std::string& error) const {
        long limit = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
        if (limit <= 0) limit = NAME_MAX;
        if (temp_.filename().string().size() <= static_cast<std::size_t>(limit)) return true;
        error = "the file name is too long for its folder";
        return false;
    }

    bool Write(const char* data, std::size_t bytes) {
        if (fd_ < 0) {
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) return Failed("cannot create " + temp_.string());
        }
        while (bytes > 0) {
            const ssize_t n = ::write(fd_, data, bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Failed("cannot write " + temp_.string());
            data += n;
            bytes -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The whole body has arrived: durable under its final name.
    bool Finish() {
        if (fd_ < 0 && !Write(nullptr, 0)) return false;  // an empty body is an empty file
        if (::fsync(fd_) != 0) return Failed("cannot sync " + temp_.string());
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return Failed("cannot close " + temp_.string());
        if (::rename(temp_.c_str(), path_.c_str()) != 0) return Failed("cannot replace " + path_.string());
        renamed_ = true;
        // Make the rename itself durable.
        const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return true;
    }

    const std::string& error() const { return error_; }

  private:
    bool Failed(std::string what) {
        if (error_.empty()) error_ = std::move(what);
        return false;
    }
    void Abandon() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!renamed_) ::unlink(temp_.c_str());
    }

    std::filesystem::path path_, dir_, temp_;
    int fd_ = -1;
    bool renamed_ = false;
    std::string error_;
};

struct Transfer {
    CURL* curl;
    HttpResponse* response;
    std::size_t max_body;
    const std::atomic<bool>* cancel;
    SavedBody* saved;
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
        if (transfer->saved->Write(data, bytes)) return bytes;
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

    std::optional<SavedBody> saved;
    if (!request.save_to.empty()) {
        saved.emplace(request.save_to);
        if (!saved->NamesFit(response.error_message)) {
            response.transport_error = true;
            response.file_error = true;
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
    if (success && saved && !saved->Finish()) {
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
