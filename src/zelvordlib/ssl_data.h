// TLS of the local API and of the cloud API.
//
// The local API uses mutual TLS with material made on the daemon's first start (no key is
// built in): a certificate authority, the daemon's certificate for 127.0.0.1 and a client
// certificate, each with its key. Where they live is a setting shared by the daemon and every
// client. Each process loads them once (InitSslData) and makes its HTTPS servers and clients
// from them; the cloud client verifies the cloud against the system's trust store instead.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace httplib {
class Server;
class SSLClient;
}  // namespace httplib

namespace zelvor {

struct SslSettings {
    std::string caCertFile;
    std::string serverCertFile;
    std::string serverKeyFile;
    std::string clientCertFile;
    std::string clientKeyFile;
    // Authorities the cloud client trusts; empty for the system's trust store.
    std::string cloudCaFile;
    // The group that may command the daemon (a name, or a numeric group id); when set, the
    // client key is readable by that group (0640, its folder 0710), else by root alone.
    std::string clientKeyGroup;

    // The five files under one folder, with the default names.
    static SslSettings InFolder(const std::string &folder);
};

// The daemon's own: the folder "tls" of its working directory, and the group of the
// environment variable ZELVORD_CLIENT_GROUP.
SslSettings DaemonSslSettings();
// Where a client of the daemon finds the material: the folder of the environment variable
// ZELVORD_TLS_DIR, else "tls" in the installed daemon's working directory; never the calling
// program's own current directory.
std::string ClientSslFolder();

// The settings of this process; until set, the client's (ClientSslFolder).
void SetSslSettings(const SslSettings &settings);
SslSettings GetSslSettings();
bool SslSettingsSet();

// Makes the material on the daemon's first start: when none of the five files exists, a new
// authority issues the daemon and client certificates and all files are written (folders
// 0700, keys 0600, certificates 0644; the authority's own key is never stored). The five are
// written as one set in a hidden folder beside the authority's file and put in place once
// complete; what a start cut short left there is made again or put in place. When all exist
// nothing happens; when only some exist (and no set of ours is under way) nothing is touched
// and the answer names the missing ones. Returns "" on success, else the failure message.
std::string MakeSslMaterial(const SslSettings &settings);
// Gives the client key and its folder the access the settings' group calls for: readable by
// that group (key 0640, folder 0710, both of that group), or by root alone without a group
// (key 0600, folder 0700). A start after the setting changed so changes what it allows. Only a
// plain file and folder of this process's user are touched. Returns "" or the failure.
std::string ApplyClientKeyAccess(const SslSettings &settings);
// The group id of a name or a numeric id; false when there is no such group.
bool ResolveGroup(const std::string &group, gid_t &gid);

struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509StoreFree {
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Each gives the object, or null with `error` set to the failure message (also printed on
// standard output).
X509Ptr MakeX509(const std::string &pem, std::string &error);
EvpPkeyPtr MakeEvpPkey(const std::string &pem, std::string &error);
X509StorePtr MakeX509Store(const std::string &pem, std::string &error);

// Who loads the material. The daemon serves and calls its own local API, so it needs all five
// files. A client process needs the authority and the client's certificate and key; the daemon's
// pair is loaded only when this process may read it (an in-process daemon host serves with it).
enum class SslUse { kDaemon, kClient };

// The loaded material of one set of settings.
class SslData {
  public:
    // Reads the files of `settings` that `use` calls for; null with `error` set when one of them
    // cannot be used (the message names a file that is missing or that this process may not
    // read).
    static std::shared_ptr<const SslData> Load(const SslSettings &settings, std::string &error,
                                               SslUse use = SslUse::kDaemon);

    const SslSettings &settings() const { return settings_; }
    X509 *serverCert() const { return serverCert_.get(); }
    EVP_PKEY *serverPrivateKey() const { return serverPrivateKey_.get(); }
    X509 *serverCertNoCa() const { return serverCertNoCa_.get(); }
    EVP_PKEY *serverPrivateKeyNoCa() const { return serverPrivateKeyNoCa_.get(); }
    X509 *clientCert() const { return clientCert_.get(); }
    EVP_PKEY *clientPrivateKey() const { return clientPrivateKey_.get(); }
    // A new store holding the authority, for one server (the server takes it over).
    X509_STORE *NewCaStore() const;

  private:
    SslSettings settings_;
    std::string caPem_;
    X509Ptr serverCert_;
    EvpPkeyPtr serverPrivateKey_;
    X509StorePtr certCa_;
    X509Ptr serverCertNoCa_;
    EvpPkeyPtr serverPrivateKeyNoCa_;
    X509Ptr clientCert_;
    EvpPkeyPtr clientPrivateKey_;
};

// Loads the material of GetSslSettings() once per process; later calls answer at once. After
// a failure the next call tries again. Returns "" on success, else the failure message.
std::string InitSslData(SslUse use = SslUse::kDaemon);
// The material InitSslData loaded; null before it succeeded.
std::shared_ptr<const SslData> GetSslData();

class SslServerMaker {
  public:
    // An HTTPS server with the daemon's certificate; with the check it requires a client
    // certificate issued by the authority. Its is_valid() tells whether the material was usable.
    explicit SslServerMaker(bool withClientCheck,
                            std::shared_ptr<const SslData> data = GetSslData());
    std::shared_ptr<httplib::Server> GetServer() const { return server_; }

  private:
    std::shared_ptr<httplib::Server> server_;
};

// The daemon is stopping: cloud requests in flight end at once with a transport failure, and
// later ones fail before they start. Not undone for the life of the process.
void CancelCloudRequests();
bool CloudRequestsCancelled();

class SslClientMaker {
  public:
    // With the client certificate: a client of the local API that presents it and trusts only
    // the authority. Without: a cloud client that trusts the cloud CA setting (the system's
    // trust store when empty), whose requests CancelCloudRequests ends. Both verify the host
    // name; time-outs 30 s connect, 60 s read and write.
    SslClientMaker(const std::string &host, int port, bool withClientCert,
                   std::shared_ptr<const SslData> data = GetSslData());
    std::shared_ptr<httplib::SSLClient> GetClient() const { return client_; }

  private:
    std::shared_ptr<httplib::SSLClient> client_;
};

}  // namespace zelvor
