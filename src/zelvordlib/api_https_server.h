// The HTTPS server under the local API. Every new or kept-alive connection first belongs to
// one front thread, which serves all of them at once: it takes the TLS handshake and the
// request head (request line and headers) and drops a connection that has not delivered both
// within kHeadTimeout. Only a connection whose head is complete reaches a request worker, which
// reads the body (the server's read time-out between reads), answers through the HTTP library
// and hands a connection that stays open back to the front. Slow or stalled clients therefore
// hold no request worker, however many they are.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace zelvor {

class ApiHttpsServer final : public httplib::SSLServer,
                             public std::enable_shared_from_this<ApiHttpsServer> {
  public:
    static constexpr std::chrono::seconds kHeadTimeout{5};
    // A head that does not end within this many bytes is not a request of ours.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    // Connections in the front beyond this push out the oldest one.
    static constexpr size_t kMaxFrontConnections = 256;
    // How long the end of listening waits for requests in progress; a request still running
    // then finishes on its own (it keeps the server alive), its connection already cut.
    static constexpr std::chrono::seconds kStopWait{3};

    // max(8, n - 1) for n hardware threads (8 when the system does not say).
    static size_t DefaultRequestWorkers();
    // Request workers of every server of the process whose thread has not ended (after the
    // servers stopped: the requests that outlived kStopWait).
    static size_t RunningRequestWorkers();

    // The daemon's certificate and key; with a store (which the server takes over), a client
    // certificate issued by one of its authorities is required. Without a certificate or key
    // the server is not valid.
    ApiHttpsServer(X509 *cert, EVP_PKEY *key, X509_STORE *clientCaStore,
                   size_t requestWorkers = DefaultRequestWorkers());
    ~ApiHttpsServer() override;
    ApiHttpsServer(const ApiHttpsServer &) = delete;
    ApiHttpsServer &operator=(const ApiHttpsServer &) = delete;

  private:
    class Stage;
    class Queue;
    friend class Stage;

    // Called by the listening loop for each accepted connection: hands it to the front.
    bool process_and_close_socket(socket_t sock) override;
    bool ServeRequest(httplib::Stream &stream, bool closeConnection, bool &connectionClosed);
    void StartStage();
    void StopStage();

    const size_t requestWorkers_;
    // Set and cleared by the listening thread only (through the queue it makes).
    std::shared_ptr<Stage> stage_;
};

}  // namespace zelvor
