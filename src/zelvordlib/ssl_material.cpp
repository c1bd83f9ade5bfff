// Making the local API's TLS material on the daemon's first start.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "misc_util.h"
#include "ssl_data.h"
#include "start_steps.h"

namespace zelvor {

namespace {

constexpr int kRsaBits = 2048;
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;
constexpr long kClockSkewSeconds = 3600;

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};

bool AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool RandomSerial(X509 *cert) {
    std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
    // 127 random bits: unique for every certificate and always positive.
    if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate for `key` named `commonName`, signed by issuerKey (self-signed when issuer is
// null), with the extensions given as (nid, value) pairs.
X509Ptr Issue(EVP_PKEY *key, const std::string &commonName, X509 *issuer, EVP_PKEY *issuerKey,
              const std::vector<std::pair<int, const char *>> &extensions) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !RandomSerial(cert.get())) return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>("zelvord"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                                   -1, 0) != 1)
        return nullptr;
    X509 *signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kClockSkewSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    for (const auto &[nid, value] : extensions)
        if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

std::string Pem(X509 *cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                     nullptr) != 1)
        return "";
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes the folder of `path` when it is missing: private, or enterable (not listable) by the
// desktop users' group when one is configured, so that they reach the authority, the client
// certificate and the client key by name; the daemon's key stays readable by root alone.
std::string MakeFolder(const std::string &path, gid_t group, bool forGroup) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty() || Exists(folder.string())) return "";
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "Cannot make folder " + folder.string() + ": " + std::strerror(errno);
    if (forGroup) {
        if (::chown(folder.c_str(), static_cast<uid_t>(-1), group) != 0 ||
            ::chmod(folder.c_str(), 0710) != 0)
            return "Cannot give folder " + folder.string() +
                   " to its group: " + std::strerror(errno);
    }
    return "";
}

// Where a set of material is made before it is put in place: beside the authority's file, so
// that every rename stays within one file system (the daemon keeps the five files together).
struct MaterialStaging {
    explicit MaterialStaging(const std::string &firstFile) {
        std::string folder = std::filesystem::path(firstFile).parent_path().string();
        if (folder.empty()) folder = ".";
        making = folder + "/.tls-material.new";
        ready = folder + "/.tls-material.ready";
    }
    // The i-th file of the set inside a staging folder.
    static std::string StagedName(const std::string &folder, size_t i, const std::string &file) {
        return folder + "/" + std::to_string(i) + "-" +
               std::filesystem::path(file).filename().string();
    }
    std::string making;
    std::string ready;
};

// Makes renames into and within the folders of `paths` durable.
void SyncFolders(const std::vector<std::string> &paths) {
    for (const auto &path : paths) {
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty()) folder = ".";
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool ResolveGroup(const std::string &group, gid_t &gid) {
    if (group.empty()) return false;
    // A number is a group id as it is: test machines need no entry in the host's group file.
    if (group.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        char *end = nullptr;
        const unsigned long id = std::strtoul(group.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || id >= static_cast<unsigned long>(gid_t(-1))) return false;
        gid = static_cast<gid_t>(id);
        return true;
    }
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group *found = nullptr;
    if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    gid = found->gr_gid;
    return true;
}

std::string ApplyClientKeyAccess(const SslSettings &settings) {
    gid_t group = 0;
    const bool forGroup = !settings.clientKeyGroup.empty();
    if (forGroup && !ResolveGroup(settings.clientKeyGroup, group))
        return "Unknown group: " + settings.clientKeyGroup;
    const std::string folder = std::filesystem::path(settings.clientKeyFile).parent_path().string();
    struct Target {
        std::string path;
        int flags;
        mode_t mode;
    };
    const Target targets[] = {
        {settings.clientKeyFile, O_RDONLY, forGroup ? mode_t(0640) : mode_t(0600)},
        {folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY,
         forGroup ? mode_t(0710) : mode_t(0700)},
    };
    for (const auto &target : targets) {
        // Opened without following a link, then changed through the descriptor: what is
        // checked is what is changed.
        const int fd = ::open(target.path.c_str(), target.flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return "Cannot open " + target.path + ": " + std::strerror(errno);
        struct stat st {};
        std::string error;
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            error = "Not ours to change: " + target.path;
        else if ((forGroup && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) ||
                 ::fchmod(fd, target.mode) != 0)
            error = "Cannot give " + target.path + " its access: " + std::strerror(errno);
        ::close(fd);
        if (!error.empty()) return error;
    }
    return "";
}

std::string MakeSslMaterial(const SslSettings &settings) {
    const std::vector<std::string> files = {settings.caCertFile, settings.serverCertFile,
                                            settings.serverKeyFile, settings.clientCertFile,
                                            settings.clientKeyFile};
    for (const auto &file : files)
        if (file.empty()) return "TLS file setting is empty";

    // What a first start that was cut short left: a set being written is made again from the
    // start; a complete one is put in place.
    const MaterialStaging staging(settings.caCertFile);
    std::error_code ec;
    if (Exists(staging.making)) std::filesystem::remove_all(staging.making, ec);
    if (Exists(staging.ready)) {
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string staged = staging.StagedName(staging.ready, i, files[i]);
            if (Exists(staged) && ::rename(staged.c_str(), files[i].c_str()) != 0)
                return "Cannot put " + files[i] + " in place: " + std::strerror(errno);
        }
        SyncFolders(files);
        std::filesystem::remove_all(staging.ready, ec);
    }

    std::vector<std::string> missing;
    for (const auto &file : files)
        if (!Exists(file)) missing.push_back(file);
    if (missing.empty()) return "";
    if (missing.size() != files.size()) {
        // Making only the missing part would break the pairing of what exists; an operator
        // decides by removing the rest.
        std::string message = "TLS material incomplete, missing:";
        for (const auto &file : missing) message += " " + file;
        return message + " (remove the remaining files to have new material made)";
    }

    gid_t group = 0;
    const bool forGroup = !settings.clientKeyGroup.empty();
    if (forGroup && !ResolveGroup(settings.clientKeyGroup, group))
        return "Unknown group: " + settings.clientKeyGroup;

    StartStep("tls-keys");
    EvpPkeyPtr caKey(EVP_RSA_gen(kRsaBits));
    EvpPkeyPtr serverKey(EVP_RSA_gen(kRsaBits));
    EvpPkeyPtr clientKey(EVP_RSA_gen(kRsaBits));
    if (!caKey || !serverKey || !clientKey) return "Cannot make TLS keys";

    X509Ptr ca = Issue(caKey.get(), "zelvord local authority", nullptr, caKey.get(),
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
    if (!ca) return "Cannot make the TLS authority";
    X509Ptr server = Issue(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, "IP:127.0.0.1"},
                            {NID_authority_key_identifier, "keyid"}});
    X509Ptr client = Issue(clientKey.get(), "zelvord client", ca.get(), caKey.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            {NID_ext_key_usage, "clientAuth"},
                            {NID_authority_key_identifier, "keyid"}});
    if (!server || !client) return "Cannot make the TLS certificates";

    // The authority's key is dropped here: nobody can issue further certificates.
    struct Output {
        std::string text;
        mode_t mode;
        bool forGroup;
    };
    const Output outputs[] = {
        {Pem(ca.get()), 0644, false},
        {Pem(server.get()), 0644, false},
        {Pem(serverKey.get()), 0600, false},
        {Pem(client.get()), 0644, false},
        {Pem(clientKey.get()), forGroup ? mode_t(0640) : mode_t(0600), forGroup},
    };
    for (const auto &file : files) {
        if (std::string error = MakeFolder(file, group, forGroup); !error.empty()) return error;
    }

    // The set is written whole in a private folder beside its place, which is then marked
    // complete by one rename; only a complete set is moved into place, file by file. A start
    // cut short anywhere leaves either a set being written (made again) or a complete one
    // (moved on), never a part of one that the next start cannot tell from an operator's.
    if (::mkdir(staging.making.c_str(), 0700) != 0)
        return "Cannot make folder " + staging.making + ": " + std::strerror(errno);
    for (size_t i = 0; i < files.size(); ++i) {
        const Output &out = outputs[i];
        StartStep("tls-write " + std::filesystem::path(files[i]).filename().string());
        std::string error = out.text.empty() ? "Cannot encode " + files[i] : "";
        if (error.empty())
            error =
                WriteFileAtomically(staging.StagedName(staging.making, i, files[i]), out.text,
                                    out.mode, true, out.forGroup ? static_cast<long>(group) : -1);
        if (!error.empty()) {
            std::filesystem::remove_all(staging.making, ec);
            return error;
        }
    }
    StartStep("tls-ready");
    if (::rename(staging.making.c_str(), staging.ready.c_str()) != 0) {
        const std::string error = "Cannot complete " + staging.making + ": " + std::strerror(errno);
        std::filesystem::remove_all(staging.making, ec);
        return error;
    }
    SyncFolders({staging.ready});
    for (size_t i = 0; i < files.size(); ++i) {
        StartStep("tls-move " + std::filesystem::path(files[i]).filename().string());
        const std::string staged = staging.StagedName(staging.ready, i, files[i]);
        if (::rename(staged.c_str(), files[i].c_str()) != 0)
            return "Cannot put " + files[i] + " in place: " + std::strerror(errno);
    }
    SyncFolders(files);
    std::filesystem::remove_all(staging.ready, ec);
    return "";
}

}  // namespace zelvor
