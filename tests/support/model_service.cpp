/*
 * Runs a cpp-httplib server on a loopback port, on a thread of its own, whose single GET route
 * hands each request to Impl::Serve. Serve records the request, looks up the test's handler for
 * the exact path and turns its ServiceReply into a plain, chunked, cut-short or stalling response.
 * The mutex guards the handlers, the recorded requests and released_, which Release sets for good
 * and which delays and stalls wait for on wake_.
 */
#include "tests/support/model_service.h"

#include <httplib.h>

#include <algorithm>
#include <thread>
#include <stdexcept>

#include "tests/support/wait.h"

namespace testsupport {

struct FakeModelService::Impl {
    void Serve(const httplib::Request& req, httplib::Response& res) {
        // authorization_headers counts every Authorization header, so a repeated header shows even
        // when the value looks right.
        ServiceRequest seen{req.method, req.target, req.path, req.version, {}, req.get_header_value("Authorization"),
                            req.get_header_value_count("Authorization")};
        for (const auto& [name, value] : req.params) seen.params.emplace(name, value);
        Handler handler;
        {
            // The request is recorded and the handler copied under the lock but called outside it,
            // so a slow handler blocks neither other requests nor SetHandler; a request with no
            // handler is still recorded before its 404.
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
        // Waits up to delay, or less once released_ is set; after Release every delay ends at
        // once.
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, reply.delay, [&] { return released_; });
        }
        res.status = reply.status;
        if (reply.chunked) {
            // The provider runs after Serve returns, so it owns a copy of the body. With body
            // "abc" and repeat 2, total is 6; at offset 4 it writes from 4 % 3 = 1, the two bytes
            // "bc"; an empty body or repeat 0 ends at once.
            const std::string body = reply.body;
            const std::size_t total = body.size() * reply.repeat;
            res.set_chunked_content_provider(reply.content_type, [body, total](size_t offset, httplib::DataSink& sink) {
                if (offset >= total || body.empty()) {
                    sink.done();
                    return true;
                }
                const std::size_t at = offset % body.size();
                return sink.write(body.data() + at, std::min<std::size_t>(body.size() - at, 64 << 10));
            });
        } else if (reply.truncate || reply.stall) {
            const std::string body = reply.body;
            const bool stall = reply.stall;
            // Unless declared overrides it, truncate announces 1000 bytes more than the body and
            // stall the body's size: a 100-byte stall announces 100, sends 50, waits for Release,
            // then closes.
            const std::size_t announced = reply.declared ? reply.declared : body.size() + (stall ? 0 : 1000);
            res.set_content_provider(announced, reply.content_type,
                                     [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Everything is written on the first call, and returning
                                         // false ends the response short of the announced size.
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

FakeModelService::FakeModelService() : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    i.server_.Get(".*", [&i](const httplib::Request& req, httplib::Response& res) { i.Serve(req, res); });
    // Listening from here on: connections wait in the backlog until the thread accepts them.
    i.port_ = i.server_.bind_to_any_port("127.0.0.1");
    if (i.port_ <= 0) throw std::runtime_error("the fake model service could not bind a loopback port");
    i.thread_ = std::thread([&i] { i.server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the join would never return.
    if (!WaitFor([&i] { return i.server_.is_running(); })) {
        i.server_.stop();
        i.thread_.join();
        throw std::runtime_error("the fake model service never started listening");
    }
}

FakeModelService::~FakeModelService() {
    // Releasing first lets a request still waiting in a delay or stall finish, so stopping the
    // server and joining its thread can complete.
    Release();
    impl_->server_.stop();
    impl_->thread_.join();
}

std::string FakeModelService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }
int FakeModelService::port() const { return impl_->port_; }

void FakeModelService::Set(const std::string& path, ServiceReply reply) {
    // Every request to path gets a copy of the same reply.
    SetHandler(path, [reply](const ServiceRequest&) { return reply; });
}

void FakeModelService::SetHandler(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex_);
    impl_->handlers_[path] = std::move(handler);
}

void FakeModelService::Release() {
    std::lock_guard lock(impl_->mutex_);
    impl_->released_ = true;
    impl_->wake_.notify_all();
}

std::vector<ServiceRequest> FakeModelService::Requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

std::size_t FakeModelService::Arrived(const std::string& path) const {
    std::lock_guard lock(impl_->mutex_);
    std::size_t n = 0;
    for (const ServiceRequest& r : impl_->requests_) n += r.path == path;
    return n;
}

}  // namespace testsupport
