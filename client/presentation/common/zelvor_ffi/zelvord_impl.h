#pragma once
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "domain/service/zelvord.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi.h"

// Bounds every native call to a time-out (60 seconds), derives each operation's result on the
// user-interface thread, sends every failure to cloud logging under the name "ZelvordImpl" and
// answers the neutral value instead. A time-out only ends the wait: the call runs on to its end
// on its worker, which frees its buffers, and its answer is dropped.
class ZelvordImpl final : public QObject, public Zelvord {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvordImpl)

  public:
    static constexpr std::chrono::milliseconds defaultTimeout{60000};

    explicit ZelvordImpl(std::unique_ptr<ZelvorFFI> ffi = nullptr,
                         std::chrono::milliseconds timeout = defaultTimeout,
                         QObject *parent = nullptr);
    ~ZelvordImpl() override;

    // The process-wide binding, made on first use.
    static ZelvordImpl &instance();

    QFuture<bool> isConnectedZelvord(const ZelvordNetwork &network) override;
    QFuture<int> doConnectZelvord(const ZelvorNetworkConnect &connect) override;
    QFuture<bool> canConnectNetwork(const std::string &networkJson, const std::string &accountId,
                                    const std::string &userId) override;
    QFuture<std::string> disconnectZelvord(const ZelvordNetwork &network) override;
    QFuture<void> doSaveDeviceZelvord(const std::string &status, const std::string &appVersion,
                                      const std::string &buildNumber, const std::string &userId,
                                      const std::string &accountId,
                                      const std::string &token) override;
    QFuture<std::string> getConnectedNetworkZelvord(const std::string &userId) override;
    QFuture<std::optional<DeviceInformation>> getDeviceInfoZelvord() override;
    QFuture<std::string> registerMemberZelvord(const std::string &networkResponseJson,
                                               const std::string &userId,
                                               const std::string &token) override;
    QFuture<std::optional<Json>> getNetworkQueryParams(const std::string &userId) override;

  signals:
    // A daemon reply whose message is not "success", for the user to see as an error message.
    void showErrorMessage(const QString &message);

  private:
    template <class T>
    QFuture<T> bounded(const char *operation, QFuture<NativeReply> call, T neutral,
                       std::function<T(const NativeReply &)> derive);
    ZelvorNativeResponse checkMessage(const std::string &reply);
    void logFailure(const char *operation, const std::string &description);

    std::unique_ptr<ZelvorFFI> m_ffi;
    std::chrono::milliseconds m_timeout;
};
