// The enciphered preference store: its cipher against `openssl enc`, its key and file on disk,
// and the multi-user operations flow by flow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "client_test_env.h"
#include "presentation/common/secret.h"
#include "presentation/common/storage_manager.h"

namespace {

// Exactly 32 characters, the key length of AES-256; a test below shows that 31 are refused. The
// known answers were computed with these bytes, so changing one character here makes the listed
// cipher texts wrong.
const QByteArray kKey = "zelvor-test-key-0123456789abcdef";

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike. The
// equality checks below expect some content, if just "{}", and so still fail for a missing file.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so a comparison
// with 0600 also fails if one of those is set. A failed stat gives 0, which does not equal 0600
// either.
unsigned modeOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

User user(const char *id, const char *email, const char *token, const char *account,
          std::vector<Account> accounts = {}) {
    User u;
    u.userId = id;
    u.email = email;
    u.tokens = UserTokens{token, "refresh-" + std::string(id), "Bearer", 3600};
    // Because this differs from the access token above, the stored value shows which of the two
    // was taken; the sign-in test expects the access token.
    u.token = "outdated";
    u.accountId = account;
    u.accounts = std::move(accounts);
    return u;
}

QString read(const char *key) {
    return StorageManager::readData(QString::fromLatin1(key)).value_or(QStringLiteral("<none>"));
}

// The ids keep the order of the list. Tests rely on that to tell an entry replaced where it stands
// from one removed and appended again.
std::vector<std::string> userIds() {
    std::vector<std::string> ids;
    for (const Json &e : StorageManager::getMultiUsers()) ids.push_back(e["userId"]);
    return ids;
}

}  // namespace

TEST(Secret, MatchesOpenSslKnownAnswers) {
    // Each from: printf '%s<PKCS#7 padding>' TEXT | openssl enc -aes-256-ctr
    //     -K <hex of kKey> -iv 00000000000000000000000000000000 | base64 -w0
    const std::vector<std::pair<QString, QString>> vectors = {
        {"", "igpjTR59eZ+llO60au6FRQ=="},
        {"userId", "72kWL0cJY4W/jvSucPSfXw=="},
        {"abcdefghijklmnop", "+3gQOWsLDufc7pXIF5D6JVgPiTp3fVQ1nKRhu4CLjl8="},
        {QString::fromUtf8("Grüße ✓"), "3Wiw4c3yDK9XGG2hf/uQUA=="},
        {"cached_networks_1790235500000000001_1790235500000000007",
         "+XsQNWsJNuHQ8InLCJXmCnkooBpVXnEQvIRBm6Crrn8KKZzCMat9UzL2DQIGpiODpn8pGAF6vMrW6kSexXZqEA="
         "="},
    };
    const Secret secret(kKey);
    // Padding adds one to sixteen bytes. The empty text becomes one block (24 Base64 characters),
    // "userId" takes ten bytes of padding and also fills one block, while the sixteen letters need
    // a second block made of padding alone (44 characters).
    for (const auto &[plain, cipher] : vectors) {
        EXPECT_EQ(secret.encrypted(plain), cipher) << plain.toStdString();
        EXPECT_EQ(secret.decrypted(cipher), plain) << cipher.toStdString();
    }
}

TEST(Secret, RefusesWhatDoesNotDecipher) {
    const Secret secret(kKey);
    // The key stream of the first block, from the empty text's sixteen padding bytes.
    QByteArray stream = QByteArray::fromBase64(secret.encrypted(QString()).toLatin1());
    // Counter mode XORs the padded text with a key stream, and the empty text is padded to sixteen
    // bytes 0x10, so XORing 0x10 out again leaves the stream. Its first cipher byte is 0x8a, hence
    // the stream starts with 0x9a; 'u' (0x75) XOR 0x9a is 0xef, the first byte listed for
    // "userId".
    for (char &c : stream) c = static_cast<char>(c ^ 0x10);
    // Enciphers a block exactly as given. Secret::encrypted would append valid padding, so it
    // cannot produce the malformed blocks needed here. The block must hold at least sixteen bytes,
    // and it works for any such block because the same stream starts every text.
    auto cipherOf = [&](QByteArray block) {
        for (int i = 0; i < 16; ++i) block[i] = static_cast<char>(block[i] ^ stream[i]);
        return QString::fromLatin1(block.toBase64());
    };
    // The last byte gives the padding length, from 1 to 16, and that many bytes must carry the
    // same value. 0x00 is below the range, 0x11 is 17 and above it, and 0x02 asks for two equal
    // bytes but has 0x01 before it.
    const QByteArray badPadding[] = {QByteArray(15, 'x') + '\x00', QByteArray(15, 'x') + '\x11',
                                     QByteArray(14, 'x') + "\x01\x02"};
    for (const QByteArray &block : badPadding)
        EXPECT_THROW(secret.decrypted(cipherOf(block)), SecretError) << block.toHex().toStdString();
    EXPECT_THROW(secret.decrypted(QStringLiteral("not base64!")), SecretError);
    // This is valid Base64, but it decodes to fifteen bytes, and a padded text has a multiple of
    // sixteen.
    EXPECT_THROW(secret.decrypted(QString::fromLatin1(QByteArray(15, 'x').toBase64())),
                 SecretError);
    // Even the empty text enciphers to one block, so an empty cipher text stands for nothing that
    // was ever enciphered.
    EXPECT_THROW(secret.decrypted(QString()), SecretError);
    EXPECT_THROW(Secret(QByteArray(31, 'k')), SecretError);

    // Malformed UTF-8 in the plain text is replaced, not refused.
    EXPECT_EQ(secret.decrypted(cipherOf("A\xff" + QByteArray(14, '\x0e'))),
              QStringLiteral("A\uFFFD"));
}

TEST(PreferenceStore, KeyAndStoreFilesStayOwnerOnlyAndHoldNoPlainText) {
    ScopedStore scoped;
    StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tok-SECRET-1"));
    // The checks that follow read the files themselves rather than asking StorageManager, so the
    // value has to be on disk by then.
    StorageManager::flush();

    const QByteArray key = fileBytes(scoped.keyFile());
    ASSERT_EQ(key.size(), 32);
    // Each key byte is a printable ASCII character other than the space, 0x21 to 0x7e. A byte from
    // 0x80 up fails whether char is signed (it is negative) or unsigned (it exceeds 0x7e).
    for (char c : key) EXPECT_TRUE(c > 0x20 && c < 0x7f);
    EXPECT_EQ(modeOf(scoped.keyFile()), 0600u);
    EXPECT_EQ(modeOf(scoped.storeFile()), 0600u);
    const QByteArray stored = fileBytes(scoped.storeFile());
    EXPECT_FALSE(stored.contains("userToken"));
    EXPECT_FALSE(stored.contains("tok-SECRET-1"));
    // The names of entries are enciphered as well as their values. One key turns the same name
    // into the same text each time, so the name can be enciphered again here and searched for.
    EXPECT_TRUE(stored.contains(Secret(key).encrypted(QStringLiteral("userToken")).toLatin1()));

    // Another run finds the same key and the same value; no temporary file is left behind.
    StorageManager::open(scoped.storeFile(), scoped.keyFile());
    EXPECT_EQ(read("userToken"), QStringLiteral("tok-SECRET-1"));
    EXPECT_EQ(fileBytes(scoped.keyFile()), key);
    EXPECT_EQ(QDir(QFileInfo(scoped.storeFile()).absolutePath()).entryList(QDir::Files).size(), 2);

    // Two installations have two keys.
    ScopedStore other;
    EXPECT_NE(fileBytes(other.keyFile()), key);
}

TEST(PreferenceStore, FilesThatCannotBeReadAreNeverOverwritten) {
    ScopedStore scoped;
    const QString store = scoped.path(QStringLiteral("broken/store.json"));
    const QString keyFile = scoped.path(QStringLiteral("broken/store.key"));
    QDir().mkpath(scoped.path(QStringLiteral("broken")));
    struct Case {
        const char *what;
        QByteArray key;
        QByteArray contents;
    };
    // Each case spoils one of the two files: first a usable 32-byte key beside a map that is cut
    // short, then a proper empty map beside a key of five characters. That way a failure names its
    // cause.
    for (const Case &c : {Case{"store is not a map", kKey, "{\"a\": 1"},
                          Case{"key file holds no key", "short", "{}"}}) {
        QFile::remove(store);
        QFile::remove(keyFile);
        for (const auto &[path, bytes] :
             {std::pair{keyFile, c.key}, std::pair{store, c.contents}}) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The files written above are closed by now, since each QFile goes out of scope at the end
        // of its turn in the loop; their full contents are on disk before the store is opened.
        StorageManager::open(store, keyFile);
        StorageManager::saveData(QStringLiteral("languageCode"), QStringLiteral("en"));
        EXPECT_EQ(read("languageCode"), QStringLiteral("en")) << c.what;  // kept in memory
        // Leaving the broken store before comparing means that a write made while it is let go
        // would be noticed too.
        StorageManager::open(QString(), QString());
        EXPECT_EQ(fileBytes(store), c.contents) << c.what;
        EXPECT_EQ(fileBytes(keyFile), c.key) << c.what;
    }
}

TEST(PreferenceStore, SavesTextsNumbersAndBooleansOnly) {
    ScopedStore scoped;
    LogCapture log;
    EXPECT_EQ(StorageManager::readData(QStringLiteral("never")), std::nullopt);
    StorageManager::saveData(QStringLiteral("n"), 5);
    // Beyond 2^53 a double cannot hold every integer; near this value it steps by 256. The final 7
    // therefore survives only if the number is turned into text without passing through a double.
    StorageManager::saveData(QStringLiteral("big"), qint64(1790235500000000007));
    StorageManager::saveData(QStringLiteral("b"), true);
    StorageManager::saveData(QStringLiteral("t"), QStringLiteral("text"));
    StorageManager::saveData(QStringLiteral("f"), 2.5);
    StorageManager::saveData(QStringLiteral("t"), QVariant());  // leaves "text" in place
    EXPECT_EQ(read("n"), QStringLiteral("5"));
    EXPECT_EQ(read("big"), QStringLiteral("1790235500000000007"));
    EXPECT_EQ(read("b"), QStringLiteral("true"));
    EXPECT_EQ(read("t"), QStringLiteral("text"));
    // A floating-point value is refused with a log line and leaves no entry, instead of being
    // rounded or stored as text.
    EXPECT_EQ(StorageManager::readData(QStringLiteral("f")), std::nullopt);
    EXPECT_TRUE(log.anyContains(QStringLiteral("Invalid Type")));
    StorageManager::deleteData(QStringLiteral("n"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("n")), std::nullopt);
}

TEST(PreferenceStore, SignInSwitchAndSignInAgain) {
    ScopedStore scoped;
    const std::vector<Account> accountsOfA = {Account{"a1", "A", "a@x.io", "Team A", 1, true}};
    StorageManager::saveUserSession(user("A", "a@x.io", "tokA", "a1", accountsOfA));
    StorageManager::saveUserSession(user("B", "b@x.io", "tokB", "b1"));

    // Users are listed in the order of their first sign-in, and the latest sign-in becomes the
    // current user.
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("B"));
    EXPECT_EQ(read("userId"), QStringLiteral("B"));
    EXPECT_EQ(read("userToken"), QStringLiteral("tokB"));  // tokens.accessToken, not "token"
    EXPECT_EQ(read("accountId"), QStringLiteral("b1"));
    EXPECT_EQ(read("userRemember"), QStringLiteral("false"));
    // A user without accounts gets the text of an empty list, so the key is present rather than
    // missing.
    EXPECT_EQ(read("userAccounts"), QStringLiteral("[]"));
    Json expectedA = Json::object();
    expectedA["userId"] = "A";
    expectedA["userEmail"] = "a@x.io";
    expectedA["userToken"] = "tokA";
    expectedA["accountId"] = "a1";
    expectedA["userRemember"] = false;
    expectedA["userAccounts"] = accountModelToJson(accountsOfA);
    // Comparing dumped text checks the names, the values and their JSON types at once:
    // userRemember is a boolean inside the list, while the separate key reads as the text "false".
    EXPECT_EQ(json_record::dump(StorageManager::getMultiUsers()[0]), json_record::dump(expectedA));

    // Switching copies the values of A's list entry into the separate keys, which until now held
    // B's.
    StorageManager::switchUser(QStringLiteral("A"));
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("A"));
    EXPECT_EQ(read("userEmail"), QStringLiteral("a@x.io"));
    EXPECT_EQ(read("userToken"), QStringLiteral("tokA"));
    EXPECT_EQ(StorageManager::getUserAccounts(), accountsOfA);

    // An id that is not in the list changes neither the current user nor the separate keys.
    StorageManager::switchUser(QStringLiteral("nobody"));
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("A"));
    EXPECT_EQ(read("userToken"), QStringLiteral("tokA"));

    // Signing A in again replaces A's entry where it stands.
    StorageManager::saveUserSession(user("A", "a@x.io", "tokA2", "a2"));
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(StorageManager::getMultiUsers()[0]["userToken"], "tokA2");
    EXPECT_EQ(read("accountId"), QStringLiteral("a2"));
}

// The single sign-on completion, as the run's sign-in takes it: an empty sign-out request and
// a user whose reply lacks values (here the e-mail address and the account id). What is there
// is stored, the other keys stay as they were, and no line tells of a value of no known type:
// there was none.
TEST(PreferenceStore, ASignOnWithAbsentValuesKeepsThePreviousOnesAndSaysNothing) {
    ScopedStore scoped;
    StorageManager::saveUserSession(user("A", "a@x.io", "tokA", "a1"));
    LogoutRequest earlier;
    earlier.clientId = "c1";
    earlier.clientSecret = "s1";
    earlier.refreshToken = "r1";
    StorageManager::saveLogoutSession(earlier);
    // Capturing starts after A's sign-in and sign-out request are stored, so just the lines caused
    // by the absent values count.
    LogCapture log;
    User b;
    b.userId = "B";
    // The tokens stay unset here, so the plain token is what gets stored; with both present, the
    // access token wins.
    b.token = "tokB";
    StorageManager::saveLogoutSession(LogoutRequest{});
    StorageManager::saveUserSession(b);
    // B's list entry holds null for the e-mail address and the account id, so the switch meets the
    // absent values a second time and must again neither store nor report them.
    StorageManager::switchUser(QStringLiteral("B"));
    EXPECT_FALSE(log.anyContains(QStringLiteral("Invalid Type")))
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("B"));
    EXPECT_EQ(read("userId"), QStringLiteral("B"));
    EXPECT_EQ(read("userToken"), QStringLiteral("tokB"));
    EXPECT_EQ(read("userEmail"), QStringLiteral("a@x.io"));
    EXPECT_EQ(read("accountId"), QStringLiteral("a1"));
    EXPECT_EQ(read("clientId"), QStringLiteral("c1"));
    EXPECT_EQ(read("clientSecret"), QStringLiteral("s1"));
    EXPECT_EQ(read("ssoToken"), QStringLiteral("r1"));
    // The list entry records the gaps as null and does not borrow A's values, although the
    // separate keys still hold them.
    EXPECT_EQ(json_record::dump(StorageManager::getMultiUsers()[1]),
              R"({"userId":"B","userEmail":null,"userToken":"tokB","accountId":null,)"
              R"("userRemember":false,"userAccounts":"[]"})");
}

TEST(PreferenceStore, ClearingASessionFallsBackToTheNextUserThenEmptiesTheStore) {
    ScopedStore scoped;
    StorageManager::saveUserSession(user("A", "a@x.io", "tokA", "a1"));
    StorageManager::saveUserSession(user("B", "b@x.io", "tokB", "b1"));
    StorageManager::saveData(QStringLiteral("cached_networks_A_a1"), QStringLiteral("{}"));
    StorageManager::saveData(QStringLiteral("cached_networks_B_b1"), QStringLiteral("{}"));
    StorageManager::saveData(QStringLiteral("languageCode"), QStringLiteral("en"));
    StorageManager::saveLogoutSession(LogoutRequest{});

    StorageManager::clearUserSession();  // B is current
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("A"));
    EXPECT_EQ(read("userToken"), QStringLiteral("tokA"));
    EXPECT_EQ(read("userEmail"), QStringLiteral("a@x.io"));
    // The cached networks of both users go, even those of A, who is now current. The language
    // belongs to no user and stays while one is left.
    for (const char *gone : {"cached_networks_A_a1", "cached_networks_B_b1"})
        EXPECT_EQ(StorageManager::readData(QString::fromLatin1(gone)), std::nullopt) << gone;
    EXPECT_EQ(read("languageCode"), QStringLiteral("en"));

    StorageManager::clearUserSession();  // the last user: everything goes
    StorageManager::flush();
    EXPECT_EQ(StorageManager::getCurrentUser(), std::nullopt);
    EXPECT_TRUE(StorageManager::getMultiUsers().empty());
    EXPECT_EQ(StorageManager::readData(QStringLiteral("languageCode")), std::nullopt);
    EXPECT_EQ(fileBytes(scoped.storeFile()), QByteArray("{}"));

    // Nobody current: the store is emptied too.
    StorageManager::saveData(QStringLiteral("languageCode"), QStringLiteral("en"));
    StorageManager::clearUserSession();
    EXPECT_EQ(StorageManager::readData(QStringLiteral("languageCode")), std::nullopt);
}

TEST(PreferenceStore, StartUpMovesASingleUserStoreIntoTheList) {
    ScopedStore scoped;
    StorageManager::initialize();  // an empty store stays empty
    EXPECT_TRUE(StorageManager::getMultiUsers().empty());

    // These are the separate keys of one user without any list. The accounts are left out, and the
    // list entry made from them below shows "[]" in their place.
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("A"));
    StorageManager::saveData(QStringLiteral("userEmail"), QStringLiteral("a@x.io"));
    StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tokA"));
    StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
    StorageManager::saveData(QStringLiteral("userRemember"), true);
    StorageManager::initialize();
    ASSERT_EQ(userIds(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(json_record::dump(StorageManager::getMultiUsers()[0]),
              R"({"userId":"A","userEmail":"a@x.io","userToken":"tokA","accountId":"a1",)"
              R"("userRemember":true,"userAccounts":"[]"})");
    EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("A"));
    EXPECT_EQ(read("userRemember"), QStringLiteral("true"));

    // With a list in place, the move does nothing.
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("C"));
    StorageManager::initialize();
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A"}));
}

TEST(PreferenceStore, ListsStoredPlainAreReadAndEncipheredOnTheNextWrite) {
    ScopedStore scoped;
    {
        QFile f(scoped.storeFile());
        // The store is let go before its file is written by hand, so that StorageManager does not
        // hold an older state of it. Nothing has been saved yet, so the directory is created as
        // well.
        StorageManager::open(QString(), QString());
        QDir().mkpath(QFileInfo(scoped.storeFile()).absolutePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The name and the value are both plain. The value is itself JSON kept as a text, which is
        // why its quotes are escaped.
        f.write(R"({"multiUsers":"[{\"userId\":\"A\",\"userToken\":\"tokA\"}]"})");
    }
    StorageManager::open(scoped.storeFile(), scoped.keyFile());
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A"}));
    StorageManager::saveUserSession(user("B", "b@x.io", "tokB", "b1"));
    StorageManager::flush();
    EXPECT_EQ(userIds(), (std::vector<std::string>{"A", "B"}));
    // Adding B rewrites the whole list, so A's token is enciphered along with it and no plain copy
    // remains in the file.
    EXPECT_FALSE(fileBytes(scoped.storeFile()).contains("tokA"));

    // A value that does not decipher is an error for the reader.
    StorageManager::open(QString(), QString());
    {
        QFile f(scoped.storeFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // "AAAA" decodes to three bytes, which is no whole cipher block, and it is no plain JSON
        // list either, so both ways of reading it fail.
        f.write(R"({"multiUsers":"AAAA"})");
    }
    StorageManager::open(scoped.storeFile(), scoped.keyFile());
    // The error keeps a damaged list apart from an empty one, which would look as if nobody had
    // signed in.
    EXPECT_THROW(StorageManager::getMultiUsers(), StorageError);
}
