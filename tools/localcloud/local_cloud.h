// A stateful stand-in for the service's cloud API, for the whole-system tests and the demo on
// one machine. It serves the "/v1" paths that the daemon's cloud workers and the desktop
// program call, keeps accounts, users with their passwords and second-factor settings (e-mail
// and SMS codes, authenticator apps with time-based codes), sign-ups, networks with their
// members and the public keys that registration sends, all in memory. Nothing of it ships as
// the cloud; it never writes the daemon's files.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace zelvor::localcloud {

using json = nlohmann::json;

class LocalCloud {
  public:
    // Where verification codes go: (recipient, code). Stands in for mail, SMS and the
    // authenticator app.
    using Mailbox = std::function<void(const std::string &to, const std::string &code)>;

    // Reads the demo document; throws std::invalid_argument when it lacks what the cloud
    // needs. Users whose entry gives no password or access key id get random ones.
    explicit LocalCloud(const json &demo, Mailbox mailbox = {});

    // Every user's e-mail, password and access key id (and authenticator secret), for the
    // credentials file.
    json Credentials() const;
    // Called with the new Credentials() whenever a sign-up or a password change alters them,
    // under the cloud's lock (the listener must not call back into the cloud).
    void SetCredentialsListener(std::function<void(const json &)> listener);

    // The six-digit time-based code (30-second steps, HMAC-SHA1) of a base32 secret at
    // `unixSeconds`: what an authenticator app shows.
    static std::string AuthenticatorCode(const std::string &secret, long long unixSeconds);
    // The device report of a sign-out may come with the token that sign-out ended, for a
    // minute (the desktop program does not wait for it). Strict: it is refused like any other
    // request with that token (401), so that tests can see what a refused report does.
    void SetStrictDeviceReports(bool strict);

    // Registers the handlers of every path on `server`.
    void Mount(httplib::Server &server);
    // The loopback identity provider of the single sign-on, on its own (plain HTTP) server at
    // `baseUrl`: its sign-in page, whose approval sends the browser back to the client's
    // callback address with a code, and a callback page of its own.
    void MountIdentityProvider(httplib::Server &server, const std::string &baseUrl);

    // The answer to one request, as the server gives it: HTTP status and JSON body. `bearer`
    // is the token of the Authorization header (empty when none).
    struct Answer {
        int status = 200;
        json body;
    };
    Answer Handle(const std::string &method, const std::string &path, const std::string &bearer,
                  const std::string &body);

  private:
    struct User {
        std::string userId, email, firstName, lastName, phoneNumber;
        std::vector<std::string> accounts;
        std::string currentAccount;
        bool emailMfa = false, smsMfa = false, appMfa = false;
        std::string password, accessKeyId;
        std::string appSecret;  // base32; the user's authenticator app shows its codes
        // The sign-in waiting for its codes, and the codes accepted for it so far (empty:
        // not yet).
        std::string accessCode;
        std::string emailAccepted, smsAccepted, appAccepted;
        long long createdTime = 0;
    };
    // A code "sent" by e-mail or SMS: good for one check, after which the operation that
    // needed it (sign-up, reset, enabling a factor) may take it once more.
    struct SentCode {
        std::string code, type;
        bool checked = false;
    };
    // An authenticator secret generated for a user, waiting for its first code.
    struct Authenticator {
        std::string userId, secret;
    };
    // A single sign-on begun by sso-init, under its state: the identity provider's approval
    // adds the e-mail it vouches for and the code that the client hands back once.
    struct SsoFlow {
        std::string provider, callbackUrl, email, code;
    };
    struct Member {
        std::string userId, deviceId;
        json record;
    };
    struct Network {
        json doc;
        std::vector<Member> members;
        int memberVersion = 1;
        int nextHost = 1;
    };
    struct Token {
        std::string userId;
        bool full = false;  // false while the sign-in still waits for its codes
    };

    Answer Route(const std::string &method, const std::vector<std::string> &segments,
                 const std::string &bearer, const json &body);
    // The signed-in user of a bearer token, or null; a token of a sign-in that still waits
    // for its codes does not count.
    User *Authorise(const std::string &bearer);
    User *FindByEmail(const std::string &email);
    User *FindByAccessCode(const std::string &accessCode);
    Answer SignIn(User &user);
    Answer SignInAnswer(User &user, const std::string &token);
    json UserJson(const User &user, const std::string &token) const;
    bool SeesNetwork(const User &user, const Network &network) const;
    json NetworkRecord(const Network &network) const;
    json NetworkList(const User &user, const std::string &accountId) const;
    Answer Pull(const User &user, const std::string &accountId, const json &body);
    Answer Register(const User &user, const json &body);
    Answer SaveDevice(const json &body);
    Answer SendCode(const std::string &to, const std::string &type);
    // The check of a code: good once.
    bool CheckCode(const std::string &to, const std::string &code);
    // Takes a sent code of `type` (any when empty), checked or not, for the operation it was
    // sent for.
    bool TakeCode(const std::string &to, const std::string &code, const std::string &type);
    bool AuthenticatorAccepts(const std::string &secret, const std::string &code) const;
    Answer SignUp(const json &body);
    User &AddUser(const std::string &email, const std::string &password);
    Answer SsoInit(const json &body);
    Answer SsoFinish(const json &body, bool registering);
    Answer ResetPassword(const json &body);
    Answer GenerateAuthenticator(const std::string &bearer, const json &body);
    Answer EnableAuthenticator(User &user, const json &body);
    json CredentialsLocked() const;
    void CredentialsChanged();

    Mailbox mailbox_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accountNames_;
    std::map<std::string, User> users_;
    std::vector<Network> networks_;
    std::map<std::string, Token> tokens_;
    std::map<std::string, long long> signedOut_;           // token -> when sign-out ended it (ms)
    bool strictDeviceReports_ = false;                     // no grace for the ended tokens
    std::map<std::string, SentCode> codes_;                // recipient -> last code sent
    std::map<std::string, Authenticator> authenticators_;  // authenticator id -> waiting secret
    std::function<void(const json &)> credentialsListener_;
    std::map<std::string, SsoFlow> ssoFlows_;  // state -> flow
    std::string identityProvider_;             // its base URL; empty: no single sign-on
    std::map<std::string, json> settings_;     // user id -> system settings
    std::map<std::string, json> networkSettings_;
    std::map<std::string, json> devices_;     // device id -> last report
    std::map<std::string, json> heartbeats_;  // account id -> last batch
    std::map<std::string, json> nodeMaps_;    // network id -> node id -> last map
    long long nextNodeId_ = 100001;
    long long nextMemberId_ = 500001;
};

}  // namespace zelvor::localcloud
