#pragma once
// A model service on loopback: a real HTTP server (cpp-httplib) that answers each path with
// the reply a test gives it (status, body, a slow start, a body cut short, a transfer that
// stalls until released) and records every request it gets.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ServiceReply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0};  // before answering (ends early once released)
    bool truncate = false;               // announces more bytes than it sends, then closes
    bool stall = false;                  // sends half the body, then waits until released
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

    FakeModelService() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
        // Listening from here on: connections wait in the backlog until the thread accepts them.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost, and the join would never return.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FakeModelService(const FakeModelService&) = delete;
    FakeModelService& operator=(const FakeModelService&) = delete;
    ~FakeModelService() {
        Release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    void Set(const std::string& path, ServiceReply reply) {
        SetHandler(path, [reply](const ServiceRequest&) { return reply; });
    }
    void SetHandler(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[path] = std::move(handler);
    }
    // Ends every delay and stall now and later.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    std::vector<ServiceRequest> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Requests that have arrived at path (counted when they arrive, before the answer).
    std::size_t Arrived(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const ServiceRequest& r : requests_) n += r.path == path;
        return n;
    }

  private:
    void Serve(const httplib::Request& req, httplib::Response& res) {
        ServiceRequest seen{req.method, req.target, req.path, req.version, {}, req.get_header_value("Authorization"),
                            req.get_header_value_count("Authorization")};
        for (const auto& [name, value] : req.params) seen.params.emplace(name, value);
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
            auto found = handlers_.find(req.path);
            if (found != handlers_.end()) handler = found->second;
        }
        if (!handler) {
            res.status = 404;
            res.set_content("no such path", "text/plain");
            return;
        }
        const ServiceReply reply = handler(seen);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, reply.delay, [&] { return released_; });
        }
        res.status = reply.status;
        if (reply.truncate || reply.stall) {
            const std::string body = reply.body;
            const bool stall = reply.stall;
            res.set_content_provider(body.size() + (stall ? 0 : 1000), reply.content_type,
                                     [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         const std::size_t part = stall ? body.size() / 2 : body.size();
                                         sink.write(body.data(), part);
                                         if (stall) {
                                             std::unique_lock lock(mutex_);
                                             wake_.wait(lock, [&] { return released_; });
                                         }
                                         return false;  // the connection closes before the end
                                     });
        } else {
            res.set_content(reply.body, reply.content_type);
        }
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::map<std::string, Handler> handlers_;
    std::vector<ServiceRequest> requests_;
};

}  // namespace testsupport
