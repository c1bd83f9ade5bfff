#pragma once
#include <QByteArray>
#include <QString>
#include <stdexcept>

// A text that does not decipher (not Base64, a wrong length, wrong padding), or a key that
// cannot be had.
class SecretError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The cipher of the preference store: AES-256 in counter mode from an all-zero counter block,
// over the PKCS#7-padded UTF-8 text, in standard Base64. The counter block never changes, so a
// text always enciphers to the same Base64: that is how a stored name is found again.
class Secret {
  public:
    static constexpr int keyLength = 32;

    // `key` is 32 bytes; throws SecretError otherwise.
    explicit Secret(QByteArray key);
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    QString encrypted(const QString &text) const;
    // Throws SecretError; malformed UTF-8 in the plain text is replaced, not refused.
    QString decrypted(const QString &text) const;

    // The installation's key, kept in `path`: 32 printable ASCII characters in a file of mode
    // 0600. A missing file is made with a new random key; a file that exists but does not hold
    // a key is never replaced (throws SecretError).
    static QByteArray loadOrCreateKey(const QString &path);
    // 32 random printable ASCII characters.
    static QByteArray newKey();

  private:
    QByteArray m_key;
};
