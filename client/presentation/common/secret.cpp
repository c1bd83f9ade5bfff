/*
 * Enciphers texts under one key and looks after the file that key is kept in. loadOrCreateKey()
 * supplies the 32 bytes a Secret is built from. encrypted() pads the text, runs the cipher and
 * encodes the result as Base64; decrypted() undoes these steps in reverse order and throws
 * SecretError at the first one that does not fit. Counter mode XORs the data with a key stream, so
 * the same aes256Ctr() serves both directions.
 */
#include "presentation/common/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QFile>
#include <memory>

#include "presentation/common/secure_file.h"

namespace {

constexpr int kBlock = 16;

QByteArray aes256Ctr(const QByteArray &key, const QByteArray &in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const unsigned char iv[kBlock] = {};
    QByteArray out(in.size(), Qt::Uninitialized);
    int len = 0;
    int tail = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(in.constData()),
                          static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + len,
                            &tail) != 1)
        throw SecretError("AES-256-CTR failed");
    out.resize(len + tail);
    return out;
}

bool isKeyText(const QByteArray &key) {
    if (key.size() != Secret::keyLength) return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

QByteArray Secret::newKey() {
    // 94 printable characters from '!' to '~'; bytes at or above 188 (= 2 * 94) are drawn again
    // so that every character is equally likely.
    QByteArray key;
    while (key.size() < Secret::keyLength) {
        unsigned char bytes[64];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw SecretError("no random bytes for a key");
        for (unsigned char b : bytes) {
            // Bytes 0 and 94 both give '!', 93 and 187 both give '~': two byte values for each
            // character. Once the key is full, the rest of the batch is skipped.
            if (b >= 188 || key.size() == Secret::keyLength) continue;
            key.append(static_cast<char>('!' + b % 94));
        }
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    return key;
}

Secret::Secret(QByteArray key) : m_key(std::move(key)) {
    if (m_key.size() != keyLength) throw SecretError("the preference key must be 32 bytes");
}

Secret::~Secret() {
    OPENSSL_cleanse(m_key.data(), static_cast<size_t>(m_key.size()));
}

QString Secret::encrypted(const QString &text) const {
    QByteArray plain = text.toUtf8();
    // Padding is added even to whole blocks: 5 bytes get 11 bytes of value 11, and 16 bytes get 16
    // of value 16, so the last byte tells decrypted() how much to strip.
    const int pad = kBlock - static_cast<int>(plain.size() % kBlock);
    plain.append(pad, static_cast<char>(pad));
    QByteArray out = aes256Ctr(m_key, plain).toBase64();
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return QString::fromLatin1(out);
}

QString Secret::decrypted(const QString &text) const {
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || text.isEmpty()) throw SecretError("not Base64");
    const QByteArray &cipher = *decoded;
    if (cipher.isEmpty() || cipher.size() % kBlock != 0)
        throw SecretError("not a whole number of cipher blocks");
    QByteArray plain = aes256Ctr(m_key, cipher);
    // The length check above leaves at least 16 bytes, so back() is valid and the index size() - i
    // stays in range for a pad of up to 16.
    const int pad = static_cast<unsigned char>(plain.back());
    bool ok = pad >= 1 && pad <= kBlock;
    for (int i = 1; ok && i <= pad; ++i)
        ok = static_cast<unsigned char>(plain.at(plain.size() - i)) == pad;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        throw SecretError("wrong padding");
    }
    QString result = QString::fromUtf8(plain.constData(), plain.size() - pad);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return result;
}

QByteArray Secret::loadOrCreateKey(const QString &path) {
    // The second round is for a file that appears between exists() and the creation: the first
    // round then ends with `exists` set, and the second reads the other instance's key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QFile file(path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly))
                throw SecretError("the preference key file cannot be read");
            // Room for the key, a newline and one byte more, so a longer file fails the length
            // test instead of being cut to something that looks like a key.
            QByteArray key = file.read(Secret::keyLength + 2);
            if (key.endsWith('\n')) key.chop(1);
            if (!isKeyText(key)) throw SecretError("the preference key file does not hold a key");
            return key;
        }
        QByteArray key = newKey();
        bool exists = false;
        QString error;
        const bool made = createFileExclusively(path, key, &exists, &error);
        if (made) return key;
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        // Another instance made it first: read theirs.
        if (!exists) throw SecretError(("the preference key file: " + error).toStdString());
    }
    throw SecretError("the preference key file cannot be made");
}
