#pragma once
// The program's cloud road on loopback, as the facade and screen tests build it: the binding
// over the fake daemon library (which it resets), and the program's own HTTP client towards the
// fake cloud, with short time-outs.
#include <chrono>
#include <memory>

#include "client_test_env.h"
#include "domain/config/settings.h"
#include "fake_cloud.h"
#include "fake_zelvord.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

struct CloudRoad {
    // The time-outs are guards for a loaded machine; a test of a time-out sets its own.
    explicit CloudRoad(std::chrono::milliseconds timeouts = std::chrono::seconds(30)) {
        FakeZelvordReset();
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
        AppSettings::set(QStringLiteral("cloud/apiBaseUrl"),
                         QString::fromStdString(cloud.baseUrl()));
        AppSettings::set(QStringLiteral("cloud/callbackUrl"),
                         QStringLiteral("https://dash.example/client-callback"));
        AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        zelvord = std::make_unique<ZelvordImpl>(nullptr, std::chrono::seconds(30));
        client = std::make_unique<CloudApiClient>(*zelvord, CloudApiTimeouts{timeouts, timeouts});
    }
    // The client goes first; the binding's native calls end before the binding does.
    ~CloudRoad() {
        client.reset();
        EXPECT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
        zelvord.reset();
        AppSettings::resetOverrides();
    }
    CloudRoad(const CloudRoad &) = delete;
    CloudRoad &operator=(const CloudRoad &) = delete;

    FakeCloud cloud;
    std::unique_ptr<ZelvordImpl> zelvord;
    std::unique_ptr<CloudApiClient> client;
};
