// The daemon binding against the real libzelvord and a running daemon, for the calls that need
// no cloud: the device description, the connection state and the connected networks with the
// buffer its size companion measured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "client_test_env.h"
#include "daemon_process.h"
#include "domain/config/settings.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

using namespace std::chrono_literals;
using zelvor::test::DaemonProcess;
using zelvor::test::TempFolder;

namespace {

// One daemon for the suite: the library keeps its port and TLS material for the process's
// life, as in the desktop program.
class RealBinding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        const int port = zelvor::test::FreePort();
        ::setenv("ZELVORD_PORT", std::to_string(port).c_str(), 1);
        // The client side reads the daemon's material from the folder this names.
        ::setenv("ZELVORD_TLS_DIR", (folder_->path() + "/tls").c_str(), 1);
        daemon_ = new DaemonProcess(folder_->path(), {"--port", std::to_string(port)});
        port_ = daemon_->WaitUp();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete folder_;
    }
    void SetUp() override {
        ASSERT_GT(port_, 0) << daemon_->Output();
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(LIBZELVORD));
        binding = std::make_unique<ZelvordImpl>(nullptr, 10s);
        QObject::connect(binding.get(), &ZelvordImpl::showErrorMessage,
                         [this](const QString &m) { shown.append(m); });
    }
    void TearDown() override {
        EXPECT_TRUE(spinUntil([] {
            return ZelvorFFIImpl::workersRunning() == 0 && ZelvorFFIImpl::buffersInUse() == 0;
        }));
        binding.reset();
        AppSettings::resetOverrides();
    }

    static TempFolder *folder_;
    static DaemonProcess *daemon_;
    static int port_;
    std::unique_ptr<ZelvordImpl> binding;
    QStringList shown;
};

TempFolder *RealBinding::folder_ = nullptr;
DaemonProcess *RealBinding::daemon_ = nullptr;
int RealBinding::port_ = 0;

TEST_F(RealBinding, CallsThatNeedNoCloud) {
    const auto info = await(binding->getDeviceInfoZelvord());
    ASSERT_TRUE(info && *info);
    ASSERT_TRUE((*info)->deviceInfo && (*info)->deviceOSInfo);
    EXPECT_FALSE((*info)->deviceInfo->deviceId.value_or("").empty());
    EXPECT_FALSE((*info)->deviceInfo->deviceName.value_or("").empty());
    EXPECT_EQ((*info)->deviceOSInfo->deviceOSType, 5);  // Linux

    EXPECT_EQ(await(binding->isConnectedZelvord({"u1", 3})), false);

    // Measured by its size companion, written into exactly that buffer.
    const auto listed = await(binding->getConnectedNetworkZelvord("u1"));
    ASSERT_TRUE(listed);
    const Json answer = Json::parse(*listed);
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(answer["succeeded"], true);
    EXPECT_EQ(answer["data"], Json::array());

    EXPECT_TRUE(shown.isEmpty()) << shown.join(", ").toStdString();
}

TEST_F(RealBinding, RefusalsOfTheDaemonAreShown) {
    // The daemon refuses an empty user id; the binding shows the message and answers false.
    EXPECT_EQ(await(binding->isConnectedZelvord({"", 3})), false);
    EXPECT_EQ(shown, QStringList{QStringLiteral("UserId required")});
}

}  // namespace
