/*
 * Turns the native replies of a ZelvorFFI into typed futures that end within a time limit. Each
 * operation starts its native call, then hands the resulting future to bounded() with a neutral
 * value and a function that derives the result from the reply. A time-out, a failed call or a
 * std::exception from the derivation is logged and yields the neutral value, so callers see a
 * plain result rather than an error. Several derivations first pass the reply through
 * checkMessage(), which can emit showErrorMessage.
 */
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

#include <QPromise>
#include <QTimer>

#include "domain/core/async.h"
#include "domain/logs/cloud_logging.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"

namespace {

// The code with which CanConnect says the daemon holds no node keys of this user for the
// network, so that the list must be refreshed.
constexpr std::int64_t kNoMemberOfUser = 200000001;

// Valid JSON that is not an object, such as [] or 5, gets through the parse but is refused here,
// so the lookups by key run only on an object.
Json parseObject(const std::string &reply) {
    Json j = json_record::parse(reply);
    if (!j.is_object()) throw JsonTypeError("the reply is not a JSON object");
    return j;
}

}  // namespace

// A null ffi selects the real library binding; passing another implementation replaces every
// native call.
ZelvordImpl::ZelvordImpl(std::unique_ptr<ZelvorFFI> ffi, std::chrono::milliseconds timeout,
                         QObject *parent)
    : QObject(parent),
      m_ffi(ffi ? std::move(ffi) : std::make_unique<ZelvorFFIImpl>()),
      m_timeout(timeout) {}

ZelvordImpl::~ZelvordImpl() = default;

// Made on first use and never deleted, so no static destructor can take it away from calls still
// pending at exit. The first caller's thread becomes the object's thread, where its timers fire.
ZelvordImpl &ZelvordImpl::instance() {
    static ZelvordImpl *binding = new ZelvordImpl();
    return *binding;
}

void ZelvordImpl::logFailure(const char *operation, const std::string &description) {
    // The two-argument arg() fills both places in one pass, so a %1 inside the description stays
    // as it is.
    CloudLogging::logEvent(QStringLiteral("ZelvordImpl"),
                           QStringLiteral("OnError: %1: %2")
                               .arg(QLatin1String(operation), QString::fromStdString(description)));
}

ZelvorNativeResponse ZelvordImpl::checkMessage(const std::string &reply) {
    return toastMessage(reply, [this](const QString &message) { emit showErrorMessage(message); });
}

// The native call is already running when it arrives here, and a time-out does not stop it. With a
// limit of 5000 ms and a reply after 6000 ms, the timer settles with neutral and the reply is
// later dropped, though the library may have done the work.
template <class T>
QFuture<T> ZelvordImpl::bounded(const char *operation, QFuture<NativeReply> call, T neutral,
                                std::function<T(const NativeReply &)> derive) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // Whichever comes first, the answer or the time-out, settles the operation.
    auto settled = std::make_shared<bool>(false);
    // The flag is set before finish(), because finishing can run continuations at once. It is a
    // plain bool without a lock, so the timer and the reply handler must share this object's
    // thread.
    auto settle = [promise, settled](T value) {
        *settled = true;
        promise->addResult(std::move(value));
        promise->finish();
    };
    QTimer::singleShot(m_timeout, this, [this, operation, neutral, settled, settle] {
        if (*settled) return;
        logFailure(operation, "no answer within " + std::to_string(m_timeout.count()) + " ms");
        settle(neutral);
    });
    whenDone(
        std::move(call), this,
        [this, operation, neutral, settled, settle, derive = std::move(derive)](NativeReply reply) {
            // Leaving before derive also means that a late reply raises no error message.
            if (*settled) return;
            if (reply.error) {
                logFailure(operation, *reply.error);
                settle(neutral);
                return;
            }
            // derive runs before the body of settle, so when it throws nothing is settled yet and
            // the catch can still deliver neutral.
            try {
                settle(derive(reply));
            } catch (const std::exception &e) {
                logFailure(operation, e.what());
                settle(neutral);
            }
        });
    return future;
}

QFuture<bool> ZelvordImpl::isConnectedZelvord(const ZelvordNetwork &network) {
    return bounded<bool>("isConnectedZelvord", m_ffi->isConnectedFFI(network), false,
                         [this](const NativeReply &reply) {
                             // Comes before the parsing, so a message in the reply can be shown
                             // even if isConnected cannot be read.
                             checkMessage(reply.text);
                             return json_record::readValue<bool>(
                                 parseObject(reply.text).value("isConnected", Json()),
                                 "isConnected");
                         });
}

// The result is the integer Connect returned, not something read from the text; -1 also stands for
// a time-out or a failed call.
QFuture<int> ZelvordImpl::doConnectZelvord(const ZelvorNetworkConnect &connect) {
    return bounded<int>("doConnectZelvord", m_ffi->doConnectFFI(connect), -1,
                        [this](const NativeReply &reply) {
                            checkMessage(reply.text);
                            return static_cast<int>(reply.value);
                        });
}

// True means that the reply carried kNoMemberOfUser and the list needs a refresh, not that
// connecting is possible. Any other code, a time-out and a failure all give false.
QFuture<bool> ZelvordImpl::canConnectNetwork(const std::string &networkJson,
                                             const std::string &accountId,
                                             const std::string &userId) {
    return bounded<bool>(
        "canConnectNetwork", m_ffi->canConnectNetworkFFI({networkJson, accountId, userId}), false,
        [](const NativeReply &reply) {
            return ZelvorNativeResponse::fromJson(reply.text).code == kNoMemberOfUser;
        });
}

// A caller cannot tell the neutral "failed" from the same word sent by the daemon.
QFuture<std::string> ZelvordImpl::disconnectZelvord(const ZelvordNetwork &network) {
    return bounded<std::string>("disconnectZelvord", m_ffi->disconnectFFI(network), "failed",
                                [this](const NativeReply &reply) {
                                    checkMessage(reply.text);
                                    return json_record::readValue<std::string>(
                                        parseObject(reply.text).value("message", Json()),
                                        "message");
                                });
}

QFuture<void> ZelvordImpl::doSaveDeviceZelvord(
    const std::string &status, const std::string &appVersion, const std::string &buildNumber,
    const std::string &userId, const std::string &accountId, const std::string &token) {
    SaveDeviceParams params{status, appVersion, buildNumber, userId, accountId, token};
    // bounded() needs a value to deliver, so a bool stands in and then() drops it. The caller
    // learns only that the operation ended; a failure shows in the log.
    return bounded<bool>("doSaveDeviceZelvord", m_ffi->doSaveDeviceFFI(params), false,
                         [this](const NativeReply &reply) {
                             checkMessage(reply.text);
                             return true;
                         })
        .then([](bool) {});
}

QFuture<std::string> ZelvordImpl::getConnectedNetworkZelvord(const std::string &userId) {
    return bounded<std::string>("getConnectedNetworkZelvord", m_ffi->getConnectedNetworkFFI(userId),
                                std::string(), [this](const NativeReply &reply) {
                                    checkMessage(reply.text);
                                    // The text goes back unparsed, so an empty string can mean a
                                    // failure or an empty reply.
                                    return reply.text;
                                });
}

QFuture<std::optional<DeviceInformation>> ZelvordImpl::getDeviceInfoZelvord() {
    using Result = std::optional<DeviceInformation>;
    return bounded<Result>("getDeviceInfoZelvord", m_ffi->getDeviceInfoFFI(), std::nullopt,
                           [](const NativeReply &reply) -> Result {
                               // An empty reply counts as no information and is not logged,
                               // whereas parsing it would end as a failure.
                               if (reply.text.empty()) return std::nullopt;
                               return DeviceInformation::fromJson(parseObject(reply.text));
                           });
}

QFuture<std::string> ZelvordImpl::registerMemberZelvord(const std::string &networkResponseJson,
                                                        const std::string &userId,
                                                        const std::string &token) {
    return bounded<std::string>("registerMemberZelvord",
                                m_ffi->registerMemberFFI({networkResponseJson, userId, token}),
                                std::string(), [this](const NativeReply &reply) {
                                    checkMessage(reply.text);
                                    return reply.text;
                                });
}

// Accepts any JSON value, not just an object, and emits no error message; text that does not parse
// gives nullopt.
QFuture<std::optional<Json>> ZelvordImpl::getNetworkQueryParams(const std::string &userId) {
    using Result = std::optional<Json>;
    return bounded<Result>(
        "getNetworkQueryParams", m_ffi->getNetworkQueryParamsFFI(userId), std::nullopt,
        [](const NativeReply &reply) -> Result { return json_record::parse(reply.text); });
}
