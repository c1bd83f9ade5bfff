/*
 * Serves HTTP on a loopback port from a background thread, answering GET and POST requests through
 * handlers keyed by path. Each request is recorded first, then its handler is looked up and run,
 * and any delay passes before the response is filled in. One mutex guards the recorded requests,
 * the handler table and the stop flag.
 */
#include "fake_cloud.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

std::optional<std::string> FakeCloud::Request::header(const std::string &name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

FakeCloud::FakeCloud() : m_server(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request &req, httplib::Response &res) {
        Request recorded{req.method, req.path, {}, req.body};
        for (const auto &[name, value] : req.headers) recorded.headers.emplace(lower(name), value);
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(recorded);
            auto it = m_handlers.find(req.path);
            if (it != m_handlers.end()) handler = it->second;
        }
        // Runs on a copy of the handler with the mutex released, so a handler may itself call on()
        // or requests() without deadlock.
        Reply reply = handler ? handler(recorded) : Reply{404, "text/plain", "no such path", 0};
        if (reply.delayMs > 0) {
            // Waits for the delay, or less when the fake is shut down.
            std::unique_lock lock(m_mutex);
            m_stopping.wait_for(lock, std::chrono::milliseconds(reply.delayMs),
                                [this] { return m_stop; });
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    m_server->Get(".*", handle);
    m_server->Post(".*", handle);
    // Binding before the thread starts means the port is known by the time baseUrl() can be
    // called.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    {
        // Setting the flag under the mutex keeps a delayed reply from missing the wake-up between
        // its check and its sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_stopping.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string FakeCloud::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void FakeCloud::on(const std::string &path, Reply reply) {
    on(path, [reply](const Request &) { return reply; });
}

void FakeCloud::on(const std::string &path, Handler handler) {
    std::lock_guard lock(m_mutex);
    // Replaces any earlier handler for the path; a request already past its lookup finishes with
    // the old one.
    m_handlers[path] = std::move(handler);
}

std::vector<FakeCloud::Request> FakeCloud::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}
