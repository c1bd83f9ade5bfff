#include "api_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "http_framing.h"
#include "log.h"
#include "ssl_data.h"

namespace zelvor {

std::shared_ptr<httplib::Server> server_;

namespace {

std::mutex serverMutex_;
bool stopServing_ = false;  // guarded by serverMutex_

bool StopServingAsked() {
    std::lock_guard<std::mutex> guard(serverMutex_);
    return stopServing_;
}

constexpr time_t kReadTimeoutSec = 60;
constexpr time_t kWriteTimeoutSec = 60;
constexpr time_t kIdleIntervalSec = 1;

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

// Chunks as the HTTP library reads them: the coding "chunked" alone, in any case (the server's
// front answers 400 to every other Transfer-Encoding, so that the two read one framing).
bool Chunked(const httplib::Request &req) {
    return ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// A length that is not a number, or one above the limit, is refused before any byte of the
// body is read: the library would wait for it (a negative length wraps to a huge one). The
// connection ends after the answer, as its body is not taken.
bool RefusedLength(const httplib::Request &req, httplib::Response &res, uint64_t &length) {
    length = 0;
    if (Chunked(req) || !req.has_header("Content-Length")) return false;
    if (!ReadBodyLength(req.get_header_value("Content-Length"), length))
        res.status = 400;
    else if (length > kMaxRequestBodyBytes)
        res.status = 413;
    else
        return false;
    res.set_header("Connection", "close");
    return true;
}

// The route of every served path. Bodies above kLargeBodyBytes reach it one at a time (the
// server's front keeps that turn without holding a worker): a parsed document takes many
// times its text's size, so the memory of requests in flight stays near that of the largest
// one instead of growing with their number.
void ServeRoute(const httplib::Request &req, httplib::Response &res,
                const httplib::ContentReader &content) {
    std::string body;
    uint64_t length = 0;
    if (RefusedLength(req, res, length)) return;
    // A request with neither a length nor chunks has no body (HTTP/1.1); reading one would
    // wait for the read time-out.
    if (req.has_header("Content-Length") || Chunked(req)) {
        body.reserve(length);
        const bool whole = content([&body](const char *data, size_t n) {
            body.append(data, n);
            return true;
        });
        // Refused for its size (413, set by the reader) or cut short: nothing to answer.
        if (!whole) return;
    }
    const bool large = Chunked(req) || length > kLargeBodyBytes;
    HandleApiRequest(req, std::move(body), res);
    // The freed pages of a large document go back to the system, whichever thread held them.
    if (large) ::malloc_trim(0);
}

// Any other path is not ours: its body is read to nowhere and the answer is 404.
void ServeUnknown(const httplib::Request &req, httplib::Response &res,
                  const httplib::ContentReader &content) {
    uint64_t length = 0;
    if (RefusedLength(req, res, length)) return;
    content([](const char *, size_t) { return true; });
    res.status = 404;
}

}  // namespace

void HandleApiRequest(const httplib::Request &req, httplib::Response &res) {
    HandleApiRequest(req, req.body, res);
}

void HandleApiRequest(const httplib::Request &req, std::string body, httplib::Response &res) {
    const bool local = req.has_header("IS_ZELVORD_WORKER");
    const bool jsonRoad = !body.empty();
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
            const std::string text = worker->CheckBeforePostRequest(params, nullptr);
            if (!text.empty()) return Answer(res, false, text);
            // The form road answers what the JSON road answers for the same fields (texts),
            // and for none what it answers to the "null" body of callers without fields: an
            // empty text would pass for success.
            json answer = worker->ResponseEntry(params.empty() ? json(nullptr) : json(params));
            if (answer.is_null() && !worker->IsZelvordWorker())
                return Answer(res, false, "No worker in workersServers_ which url = " + req.path);
            SealEnvelope(answer);
            res.set_content(Dump(answer), "text/plain");
            return;
        }
        json request = ParseJson(body);
        // Only the parsed document is needed from here on.
        std::string().swap(body);
        if (request.is_discarded()) return Answer(res, true, "Bad request format");
        std::string text = worker->CheckBeforePostRequest({}, request);
        json answer = text.empty() ? worker->ResponseEntry(request) : json{{"message", text}};
        // A cloud worker has no daemon side here: it serves the cloud's role only in the mock
        // cloud, whose workers answer.
        if (answer.is_null() && !worker->IsZelvordWorker())
            return Answer(res, true, "No worker in workersServers_ which url = " + req.path);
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
        // Stopped before it came up: it ends as a stopped server does.
        if (stopServing_) return true;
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
    for (const auto &worker : workers) {
        worker->SetServer(server);
        server->Post(worker->GetUrl(), ServeRoute);
    }
    // The local API has no other paths: their bodies are not kept. (A mock cloud may be given
    // routes of its own once bound, which these would shadow.)
    if (mutualTls) {
        server->Post(".*", ServeUnknown);
        server->Put(".*", ServeUnknown);
        server->Patch(".*", ServeUnknown);
        server->Delete(".*", ServeUnknown);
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
    // The library's stop() does nothing until its listening loop runs, so a stop asked for
    // between here and there would be lost. The loop makes its task queue once it counts as
    // running: a stop asked for by then ends it at once.
    server->new_task_queue = [server = server.get(), make = server->new_task_queue] {
        httplib::TaskQueue *queue = make();
        if (StopServingAsked()) server->stop();
        return queue;
    };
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

void StopServing() {
    std::shared_ptr<httplib::Server> server;
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        stopServing_ = true;
        server.swap(server_);
    }
    if (server) server->stop();
}

}  // namespace zelvor
