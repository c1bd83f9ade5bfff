#pragma once
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>

#include "presentation/common/zelvor_ffi/zelvor_ffi.h"

// Calls the exports of libzelvord, each on a thread of its own that exists for that one call.
//
// The worker opens the library by path (dlopen of a loaded library yields the loaded one; it is
// never closed), looks each export up by name on every call, copies every text argument into a
// NUL-terminated buffer of its own, allocates a zero-filled result buffer (1,024,000 bytes, or the
// size companion's answer plus one), calls, reads the reply up to the first NUL, and frees every
// buffer, whether or not anybody still waits for the answer. The library keeps no pointer to our
// buffers and calls nothing back, so a call may safely outlive its caller's patience.
//
// Calls are made on the user-interface thread, and their futures are finished there: the call's
// thread only hands its reply over and runs no Qt code, so that no continuation is ever attached
// to a future that another thread is finishing.
class ZelvorFFIImpl final : public ZelvorFFI {
  public:
    static constexpr int resultBufferSize = 1024000;

    // `libraryPath` is the library to open; getLibrary() gives the configured one.
    explicit ZelvorFFIImpl(QString libraryPath = getLibrary());

    QFuture<NativeReply> isConnectedFFI(const ZelvordNetwork &network) override;
    QFuture<NativeReply> doConnectFFI(const ZelvorNetworkConnect &connect) override;
    QFuture<NativeReply> canConnectNetworkFFI(const CanConnectParams &params) override;
    QFuture<NativeReply> disconnectFFI(const ZelvordNetwork &network) override;
    QFuture<NativeReply> doSaveDeviceFFI(const SaveDeviceParams &params) override;
    QFuture<NativeReply> getConnectedNetworkFFI(const std::string &userId) override;
    QFuture<NativeReply> getDeviceInfoFFI() override;
    QFuture<NativeReply> registerMemberFFI(const RegisterMemberParams &params) override;
    QFuture<NativeReply> getNetworkQueryParamsFFI(const std::string &userId) override;

    // The setting "daemon/libraryPath"; by default the platform's library: the absolute install
    // path on Linux, the bare file name (found by the loader's search) on macOS and Windows,
    // and none elsewhere.
    static QString getLibrary();
    // Opens the library at `path` (dlopen yields the loaded one when it is already loaded) and
    // never closes it; throws with dlerror's reason.
    static void *nativeLib(const QString &path);

    // Native call workers still running, and buffers (argument copies and result buffers) not
    // yet freed: both fall to zero once every call has returned. A worker counts until
    // everything its call held is gone.
    static int workersRunning() { return s_workers.load(); }
    static int buffersInUse() { return s_buffers.load(); }

    // Waits until no worker is left or `bound` passes; true when none is left. At exit: a call
    // that is still inside the library past the bound (a daemon that does not answer) must not
    // hold the program.
    static bool waitForCalls(std::chrono::milliseconds bound);

    // Where tests stand inside a call (unset in the program).
    struct TestSeams {
        // Between the two steps in which a call's future is finished, as Qt takes them: after
        // its state reads finished, before the continuation stored on it runs.
        std::function<void()> betweenFinishSteps;
        // On the call's thread, while the closure of its call is being destroyed.
        std::function<void()> whileClosureGoes;
    };
    static TestSeams &testSeams();

  private:
    class NativeLibrary;
    using Call = std::function<NativeReply(NativeLibrary &)>;
    QFuture<NativeReply> run(const char *operation, Call call);

    QString m_libraryPath;

    static std::atomic<int> s_workers;
    static std::atomic<int> s_buffers;
    friend class NativeBuffers;
    friend class CallThread;
};
