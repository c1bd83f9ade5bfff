#include "ssl_data.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <vector>

#include "api_https_server.h"
#include "log.h"
#include "misc_util.h"

// The installed daemon's working directory (the install rules set it).
#ifndef ZELVOR_DAEMON_DIR
#error "ZELVOR_DAEMON_DIR names the installed daemon's working directory"
#endif

namespace zelvor {

namespace {

constexpr int kConnectTimeoutSec = 30;
constexpr int kReadTimeoutSec = 60;
constexpr int kWriteTimeoutSec = 60;

std::mutex settings_mutex;
bool settings_set = false;   // guarded by settings_mutex
SslSettings settings_value;  // guarded by settings_mutex

std::mutex data_mutex;
std::shared_ptr<const SslData> data_value;  // guarded by data_mutex

// The socket of each cloud client, as a descriptor of our own: the client may close and reuse
// its descriptor at any time, but ours names the same socket for as long as we hold it, so a
// cancel never reaches another connection. Replaced at each new connection of the client.
struct CloudSocket {
    ~CloudSocket() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};
std::mutex cloud_mutex;
bool cloud_cancelled = false;                           // guarded by cloud_mutex
std::vector<std::weak_ptr<CloudSocket>> cloud_sockets;  // guarded by cloud_mutex

std::function<void(int)> TrackCloudSocket() {
    auto tracked = std::make_shared<CloudSocket>();
    {
        std::lock_guard<std::mutex> guard(cloud_mutex);
        cloud_sockets.erase(std::remove_if(cloud_sockets.begin(), cloud_sockets.end(),
                                           [](const auto &s) { return s.expired(); }),
                            cloud_sockets.end());
        cloud_sockets.push_back(tracked);
    }
    return [tracked](int fd) {
        std::lock_guard<std::mutex> guard(cloud_mutex);
        if (cloud_cancelled) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        if (tracked->fd >= 0) ::close(tracked->fd);
        tracked->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    };
}

// No key of ours is encrypted; never let OpenSSL ask a terminal for a pass phrase.
int NoPassphrase(char *, int, int, void *) {
    return 0;
}

void Fail(std::string &error, const std::string &message) {
    std::cout << message << std::endl;
    error = message;
}

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string &pem) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

enum class ReadResult { kOk, kMissing, kNotPermitted };

ReadResult ReadWhole(const std::string &path, std::string &text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? ReadResult::kNotPermitted : ReadResult::kMissing;
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return ReadResult::kOk;
}

}  // namespace

SslSettings SslSettings::InFolder(const std::string &folder) {
    SslSettings s;
    s.caCertFile = folder + "/ca.crt";
    s.serverCertFile = folder + "/zelvord.crt";
    s.serverKeyFile = folder + "/zelvord.key";
    s.clientCertFile = folder + "/client.crt";
    s.clientKeyFile = folder + "/client.key";
    // Like the cloud's host and port, the authority it is checked against can come from the
    // environment, so a daemon can be pointed at a cloud that the system store does not know.
    if (const char *cloudCa = ::getenv("ZELVOR_CLOUD_CA"); cloudCa != nullptr)
        s.cloudCaFile = cloudCa;
    return s;
}

void SetSslSettings(const SslSettings &settings) {
    std::lock_guard<std::mutex> guard(settings_mutex);
    settings_value = settings;
    settings_set = true;
}

SslSettings DaemonSslSettings() {
    SslSettings settings = SslSettings::InFolder(GetWorkingDirectory() + "tls");
    if (const char *group = ::getenv("ZELVORD_CLIENT_GROUP"); group != nullptr)
        settings.clientKeyGroup = StrTrim(group);
    return settings;
}

std::string ClientSslFolder() {
    const char *folder = ::getenv("ZELVORD_TLS_DIR");
    if (folder != nullptr && *folder != '\0') return folder;
    return std::string(ZELVOR_DAEMON_DIR) + "/tls";
}

SslSettings GetSslSettings() {
    std::lock_guard<std::mutex> guard(settings_mutex);
    if (!settings_set) return SslSettings::InFolder(ClientSslFolder());
    return settings_value;
}

bool SslSettingsSet() {
    std::lock_guard<std::mutex> guard(settings_mutex);
    return settings_set;
}

X509Ptr MakeX509(const std::string &pem, std::string &error) {
    auto bio = MemoryBio(pem);
    if (!bio) {
        Fail(error, "fmemopen failed");
        return nullptr;
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!cert) Fail(error, "PEM_read_X509 failed");
    return cert;
}

EvpPkeyPtr MakeEvpPkey(const std::string &pem, std::string &error) {
    auto bio = MemoryBio(pem);
    if (!bio) {
        Fail(error, "fmemopen failed");
        return nullptr;
    }
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!key) Fail(error, "PEM_read_PrivateKey failed");
    return key;
}

X509StorePtr MakeX509Store(const std::string &pem, std::string &error) {
    X509Ptr cert = MakeX509(pem, error);
    if (!cert) return nullptr;
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        Fail(error, "X509_STORE_add_cert failed");
        return nullptr;
    }
    return store;  // the store holds its own reference to the certificate
}

std::shared_ptr<const SslData> SslData::Load(const SslSettings &settings, std::string &error,
                                             SslUse use) {
    auto data = std::make_shared<SslData>();
    data->settings_ = settings;

    // A required file that is missing or that this process may not read fails the whole load
    // with its name, so that the caller can say what to fix. The desktop program may not read
    // the daemon's key and needs no server: a client leaves the daemon's pair out then.
    auto read = [&error](const std::string &path, std::string &text, bool required) {
        switch (ReadWhole(path, text)) {
            case ReadResult::kOk:
                return true;
            case ReadResult::kNotPermitted:
                if (required) Fail(error, "Cannot read TLS file: " + path);
                return false;
            case ReadResult::kMissing:
                if (required) Fail(error, "Missing TLS file: " + path);
                return false;
        }
        return false;
    };
    const bool serverRequired = use == SslUse::kDaemon;

    std::string serverCert, serverKey, clientCert, clientKey;
    const bool haveServerCert = read(settings.serverCertFile, serverCert, serverRequired);
    if (!error.empty()) return nullptr;
    const bool haveServerKey = read(settings.serverKeyFile, serverKey, serverRequired);
    if (!error.empty()) return nullptr;
    if (!read(settings.caCertFile, data->caPem_, true)) return nullptr;
    if (!read(settings.clientCertFile, clientCert, true)) return nullptr;
    if (!read(settings.clientKeyFile, clientKey, true)) return nullptr;

    if (haveServerCert && !(data->serverCert_ = MakeX509(serverCert, error))) return nullptr;
    if (haveServerKey && !(data->serverPrivateKey_ = MakeEvpPkey(serverKey, error))) return nullptr;
    if (!(data->certCa_ = MakeX509Store(data->caPem_, error))) return nullptr;
    if (haveServerCert && !(data->serverCertNoCa_ = MakeX509(serverCert, error))) return nullptr;
    if (haveServerKey && !(data->serverPrivateKeyNoCa_ = MakeEvpPkey(serverKey, error)))
        return nullptr;
    if (!(data->clientCert_ = MakeX509(clientCert, error))) return nullptr;
    if (!(data->clientPrivateKey_ = MakeEvpPkey(clientKey, error))) return nullptr;
    return data;
}

X509_STORE *SslData::NewCaStore() const {
    std::string error;
    return MakeX509Store(caPem_, error).release();
}

std::string InitSslData(SslUse use) {
    std::lock_guard<std::mutex> guard(data_mutex);
    if (data_value) return "";
    std::string error;
    auto data = SslData::Load(GetSslSettings(), error, use);
    if (!data) return error;
    data_value = std::move(data);
    return "";
}

std::shared_ptr<const SslData> GetSslData() {
    std::lock_guard<std::mutex> guard(data_mutex);
    return data_value;
}

SslServerMaker::SslServerMaker(bool withClientCheck, std::shared_ptr<const SslData> data) {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    if (data) {
        cert = withClientCheck ? data->serverCert() : data->serverCertNoCa();
        key = withClientCheck ? data->serverPrivateKey() : data->serverPrivateKeyNoCa();
    }
    X509_STORE *store = withClientCheck && data ? data->NewCaStore() : nullptr;
    if (!cert || !key || (withClientCheck && !store)) {
        if (store) X509_STORE_free(store);
        // Without usable material the server reports itself invalid and never listens.
        server_ = std::make_shared<ApiHttpsServer>(nullptr, nullptr, nullptr);
        return;
    }
    // The server's TLS context takes the store over.
    server_ = std::make_shared<ApiHttpsServer>(cert, key, store);
}

void CancelCloudRequests() {
    std::lock_guard<std::mutex> guard(cloud_mutex);
    cloud_cancelled = true;
    // A connect, handshake or read in progress on the socket fails at once.
    for (const auto &weak : cloud_sockets)
        if (auto socket = weak.lock(); socket && socket->fd >= 0) ::shutdown(socket->fd, SHUT_RDWR);
}

bool CloudRequestsCancelled() {
    std::lock_guard<std::mutex> guard(cloud_mutex);
    return cloud_cancelled;
}

SslClientMaker::SslClientMaker(const std::string &host, int port, bool withClientCert,
                               std::shared_ptr<const SslData> data) {
    if (withClientCert) {
        X509 *cert = data ? data->clientCert() : nullptr;
        EVP_PKEY *key = data ? data->clientPrivateKey() : nullptr;
        client_ = cert && key ? std::make_shared<httplib::SSLClient>(host, port, cert, key)
                              : std::make_shared<httplib::SSLClient>(host, port);
        // Only the local authority is trusted for the daemon, never the system's store.
        client_->set_ca_cert_path((data ? data->settings() : GetSslSettings()).caCertFile);
        // The daemon's groups first, whatever the system's settings put first: else every
        // connection pays a hello retry.
        if (!client_->ssl_context() ||
            SSL_CTX_set1_groups_list(client_->ssl_context(), ApiHttpsServer::kKeyShareGroups) != 1)
            log_warn("Local API client: the key share groups stay the library's");
    } else {
        client_ = std::make_shared<httplib::SSLClient>(host, port);
        std::string cloudCa = (data ? data->settings() : GetSslSettings()).cloudCaFile;
        if (!cloudCa.empty()) client_->set_ca_cert_path(cloudCa);
        client_->set_socket_options(TrackCloudSocket());
    }
    client_->enable_server_certificate_verification(true);
    client_->set_connection_timeout(kConnectTimeoutSec, 0);
    client_->set_read_timeout(kReadTimeoutSec, 0);
    client_->set_write_timeout(kWriteTimeoutSec, 0);
}

}  // namespace zelvor
