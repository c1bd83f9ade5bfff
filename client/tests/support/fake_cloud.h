#pragma once
// A small stand-in for the service's cloud (and for the logging endpoints) on loopback: it
// answers each path with a scripted reply and records every request it receives.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

class FakeCloud {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> headers;  // names in lower case
        std::string body;

        // The value of a header, or nothing; names compare in lower case.
        std::optional<std::string> header(const std::string &name) const;
    };
    struct Reply {
        int status = 200;
        std::string contentType = "application/json";
        std::string body = "{}";
        int delayMs = 0;
    };
    using Handler = std::function<Reply(const Request &)>;

    FakeCloud();  // listens on 127.0.0.1, port chosen by the system
    ~FakeCloud();

    std::string baseUrl() const;
    // Answers requests to `path` (query excluded); unknown paths get 404.
    void on(const std::string &path, Reply reply);
    void on(const std::string &path, Handler handler);
    std::vector<Request> requests() const;

  private:
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stop = false;
    std::map<std::string, Handler> m_handlers;
    std::vector<Request> m_requests;
};
