#pragma once
// A model service on loopback: a real HTTP server (cpp-httplib) that answers each path with
// the reply a test gives it (status, body, a slow start, a body cut short, a transfer that
// stalls until released) and records every request it gets. The server itself lives in
// model_service.cpp: cpp-httplib's OpenSSL headers name a type UI, which is ours.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct ServiceReply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0};  // before answering (ends early once released)
    bool truncate = false;               // announces more bytes than it sends, then closes
    bool stall = false;                  // sends half the body, then waits until released
    std::size_t declared = 0;            // with truncate or stall: the size announced instead
    bool chunked = false;                // sent in pieces without announcing its size
    std::size_t repeat = 1;              // chunked: the body this many times over
};

struct ServiceRequest {
    std::string method, target, path, version;
    std::multimap<std::string, std::string> params;  // decoded
    std::string authorization;
    std::size_t authorization_headers = 0;
};

class FakeModelService {
  public:
    using Handler = std::function<ServiceReply(const ServiceRequest&)>;

    FakeModelService();
    FakeModelService(const FakeModelService&) = delete;
    FakeModelService& operator=(const FakeModelService&) = delete;
    ~FakeModelService();

    std::string url() const;
    int port() const;

    void Set(const std::string& path, ServiceReply reply);
    void SetHandler(const std::string& path, Handler handler);
    // Ends every delay and stall now and later.
    void Release();
    std::vector<ServiceRequest> Requests() const;
    // Requests that have arrived at path (counted when they arrive, before the answer).
    std::size_t Arrived(const std::string& path) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
