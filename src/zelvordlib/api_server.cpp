#include "api_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "log.h"
#include "ssl_data.h"

namespace zelvor {

std::shared_ptr<httplib::Server> server_;

namespace {

std::mutex serverMutex_;

constexpr time_t kReadTimeoutSec = 60;
constexpr time_t kWriteTimeoutSec = 60;
constexpr time_t kIdleIntervalSec = 1;

size_t PoolSize() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 8;
    return std::max<size_t>(8, n - 1);
}

// Texts from outside (a path, a worker's echo of the body) may not be valid UTF-8; they are
// answered with replacement characters rather than failing the answer.
std::string Dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Answer(httplib::Response &res, bool jsonRoad, const std::string &error) {
    if (jsonRoad)
        res.set_content(Dump(json{{"message", error}}), "application/json");
    else
        res.set_content(error, "text/plain");
}

}  // namespace

void HandleApiRequest(const httplib::Request &req, httplib::Response &res) {
    const bool local = req.has_header("IS_ZELVORD_WORKER");
    const bool jsonRoad = !req.body.empty();
    if (HttpWorker::RegistriesEmpty()) return Answer(res, jsonRoad, "Empty worker");
    WorkerPtr worker = HttpWorker::GetWorker(local, req.path);
    if (!worker)
        return Answer(
            res, jsonRoad,
            std::string(local ? "No worker in workersZelvord_" : "No worker in workersServers_") +
                " which url = " + req.path);
    try {
        if (!jsonRoad) {
            std::map<std::string, std::string> params;
            for (const auto &[name, value] : req.params) params[name] = value;
            std::string text = worker->CheckBeforePostRequest(params, nullptr);
            if (text.empty()) text = worker->ResponseEntry(params);
            res.set_content(text, "text/plain");
            return;
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return Answer(res, true, "Bad request format");
        std::string text = worker->CheckBeforePostRequest({}, body);
        json answer = text.empty() ? worker->ResponseEntry(body) : json{{"message", text}};
        SealEnvelope(answer);
        res.set_content(Dump(answer), "application/json");
    } catch (const std::exception &e) {
        // One failing request must not take the daemon down: it is answered and logged.
        log_error("Request %s failed: %s", req.path, e.what());
        json answer = InitResponse(std::string("Exception: ") + e.what());
        SealEnvelope(answer);
        res.status = 500;
        res.set_content(Dump(answer), "application/json");
    } catch (...) {
        log_error("Request %s failed", req.path);
        json answer = InitResponse("Unknow error");
        SealEnvelope(answer);
        res.status = 500;
        res.set_content(Dump(answer), "application/json");
    }
}

void SealEnvelope(json &answer) {
    if (!answer.is_object() || !answer.contains("succeeded")) return;
    auto message = answer.find("message");
    answer["succeeded"] = message != answer.end() && message->is_string() && *message == "success";
}

bool StartServer(const std::string &address, int port, WorkerList &workers,
                 const std::function<WorkerList()> &more, bool mutualTls, const BoundFn &onBound) {
    InitWorkers(nullptr, "v1");
    if (more) {
        WorkerList extra = more();
        workers.insert(workers.end(), extra.begin(), extra.end());
    }
    return StartServer(workers, port, address, mutualTls, onBound);
}

bool StartServer(WorkerList &workers, int port, const std::string &address, bool mutualTls,
                 const BoundFn &onBound) {
    std::shared_ptr<httplib::Server> server = SslServerMaker(mutualTls).GetServer();
    if (!server->is_valid()) {
        std::printf("Server has an error...\n");
        std::fflush(stdout);
        log_error("Server has an error...");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        server_ = server;
    }
    server->set_read_timeout(kReadTimeoutSec, 0);
    server->set_write_timeout(kWriteTimeoutSec, 0);
    server->set_idle_interval(kIdleIntervalSec, 0);
    server->set_payload_max_length(kMaxRequestBodyBytes);
    // The library's default also sets SO_REUSEPORT, which would let a second daemon share the
    // port with the first; only a quick restart after TIME_WAIT is wanted. Answers are small
    // and go out at once (accepted sockets inherit TCP_NODELAY).
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    });
    const size_t pool = PoolSize();
    server->new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
    for (const auto &worker : workers) {
        worker->SetServer(server);
        server->Post(worker->GetUrl(), HandleApiRequest);
    }

    // Bind first, so that "Server Up" is said only by a server that holds its port.
    int bound = port;
    if (port == 0) {
        bound = server->bind_to_any_port(address);
        if (bound < 0) bound = 0;
    } else if (!server->bind_to_port(address, port)) {
        bound = 0;
    }
    if (bound == 0) {
        std::printf("Server cannot listen on %s:%d\n", address.c_str(), port);
        std::fflush(stdout);
        log_error("Server cannot listen on %s:%d", address, port);
        std::lock_guard<std::mutex> guard(serverMutex_);
        if (server_ == server) server_.reset();
        for (const auto &worker : workers) worker->SetServer(nullptr);
        return false;
    }
    if (onBound) onBound(server, bound);
    std::printf("Server Up: %s:%d\n", address.c_str(), bound);
    std::fflush(stdout);
    log_info("Server Up: %s:%d", address, bound);
    server->listen_after_bind();
    return true;
}

void StopServer() {
    std::shared_ptr<httplib::Server> server;
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        server.swap(server_);
    }
    if (server) server->stop();
}

}  // namespace zelvor
