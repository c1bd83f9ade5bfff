#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFutureInterface>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "domain/config/settings.h"

Q_LOGGING_CATEGORY(lcBinding, "zelvor.binding")

std::atomic<int> ZelvorFFIImpl::s_workers{0};
std::atomic<int> ZelvorFFIImpl::s_buffers{0};

namespace {

// A failure of the call itself (library, export, arguments, reply); it becomes
// NativeReply::error.
class NativeCallError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The signatures of the exports, in the order the library reads their arguments.
using IsConnectedFn = void (*)(char *, const char *, std::int32_t);
using DisconnectFn = void (*)(char *, const char *, std::int32_t);
using ConnectFn = std::int32_t (*)(char *, const char *, const char *, const char *, const char *);
using CanConnectFn = void (*)(char *, const char *, const char *, const char *);
// SaveDevices and RegisterMember end in device fields that the library reads only in its unit-test
// mode; the call still passes them (null), so that it matches the function it reaches.
using SaveDevicesFn = void (*)(char *, const char *, const char *, const char *, const char *,
                               const char *, const char *, const char *, const char *, const char *,
                               const char *, const char *);
using GetSysInfoFn = void (*)(char *);
using SizeFn = std::int32_t (*)(const char *);
using ListConnectedFn = void (*)(const char *, char *);
using GetNetworkQueryParamsFn = void (*)(char *, const char *);
using RegisterMemberFn = void (*)(char *, const char *, const char *, const char *, const char *);

bool isUtf8(const std::string &text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

// The promise of one call. It is finished only on the thread that made the call, which is also
// the thread that attaches continuations to its future.
class ReplyPromise final : public QFutureInterface<NativeReply> {
  public:
    ReplyPromise() { reportStarted(); }
    ReplyPromise(const ReplyPromise &) = delete;
    ReplyPromise &operator=(const ReplyPromise &) = delete;

    void finish(NativeReply reply) {
        reportAndMoveResult(std::move(reply));
        const auto &seam = ZelvorFFIImpl::testSeams().betweenFinishSteps;
        if (!seam) {
            reportFinished();
            return;
        }
        // The two steps of reportFinished(), with the test between them.
        QFutureInterfaceBase::reportFinished();
        seam();
        runContinuation();
    }
};

// Replies on their way from the calls' threads to the thread that made the calls. A call's
// thread queues its reply and writes a byte into a pipe, and so runs no Qt code; the making
// thread's notifier reads the pipe and finishes the futures there, in the order the calls
// returned. Made on the first call and kept for the whole process, so that a late reply never
// meets a queue that is gone.
class ReplyInbox final : public QObject {
  public:
    struct Entry {
        std::shared_ptr<ReplyPromise> promise;
        const char *operation;
        NativeReply reply;
    };

    // The process's inbox, made by the first call on the thread that makes the calls; throws
    // std::system_error when the process has no descriptors left for its pipe (and is made on
    // the next call then).
    static ReplyInbox &instance() {
        static ReplyInbox *inbox = nullptr;
        if (!inbox) inbox = new ReplyInbox();
        return *inbox;
    }

    // From any thread.
    void post(Entry entry) {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(std::move(entry));
        }
        const char wake = 1;
        // A full pipe already holds wake-ups enough: each one drains the whole queue.
        while (::write(m_pipe[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    ReplyInbox() {
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "no pipe for the replies");
        m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { deliver(); });
    }

    void deliver() {
        char wakes[64];
        while (::read(m_pipe[0], wakes, sizeof wakes) > 0) {
        }
        std::deque<Entry> ready;
        {
            std::lock_guard lock(m_mutex);
            ready.swap(m_entries);
        }
        for (Entry &entry : ready) {
            if (!entry.reply.error && !isUtf8(entry.reply.text))
                entry.reply =
                    NativeReply::failed(std::string(entry.operation) + ": the reply is not UTF-8");
            entry.promise->finish(std::move(entry.reply));
        }
    }

    int m_pipe[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    std::mutex m_mutex;
    std::deque<Entry> m_entries;
};

// Wakes the exit's wait when the last worker is gone. Never destroyed: a worker that is still
// inside the library when the program leaves may reach it later.
struct WorkerCount {
    std::mutex mutex;
    std::condition_variable none;
};
WorkerCount &workerCount() {
    static auto *count = new WorkerCount;
    return *count;
}

}  // namespace

// Every buffer one call allocates: argument copies and the result buffer, freed together when
// the call's scope ends.
class NativeBuffers {
  public:
    NativeBuffers() = default;
    NativeBuffers(const NativeBuffers &) = delete;
    NativeBuffers &operator=(const NativeBuffers &) = delete;
    ~NativeBuffers() {
        for (char *p : m_owned) {
            std::free(p);
            --ZelvorFFIImpl::s_buffers;
        }
    }

    const char *copy(const std::string &text) {
        char *p = allocate(text.size() + 1);
        std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    }
    char *result(std::size_t size) {
        m_resultSize = size;
        m_result = allocate(size);
        return m_result;
    }
    // The reply up to the first NUL, never past the buffer.
    std::string reply() const { return std::string(m_result, ::strnlen(m_result, m_resultSize)); }

  private:
    char *allocate(std::size_t size) {
        char *p = static_cast<char *>(std::calloc(size, 1));
        if (!p) throw NativeCallError("out of memory for a native call buffer");
        m_owned.push_back(p);
        ++ZelvorFFIImpl::s_buffers;
        return p;
    }
    std::vector<char *> m_owned;
    char *m_result = nullptr;
    std::size_t m_resultSize = 0;
};

// The library as one worker sees it.
class ZelvorFFIImpl::NativeLibrary {
  public:
    explicit NativeLibrary(const std::string &file) : m_handle(open(file)) {}

    template <class Fn>
    Fn get(const char *name) {
        void *symbol = ::dlsym(m_handle, name);
        if (!symbol) throw NativeCallError(std::string("export ") + name + " not found");
        return reinterpret_cast<Fn>(symbol);
    }

    // Opens the library at `file` (dlopen yields the loaded one when it is already loaded) and
    // never closes it: a call that timed out may still be running in it.
    static void *open(const std::string &file) {
        if (file.empty()) throw NativeCallError("no daemon library on this platform");
        void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = ::dlerror();
            throw NativeCallError("cannot open the daemon library " + file + ": " +
                                  (why ? why : "unknown error"));
        }
        return handle;
    }

  private:
    void *m_handle = nullptr;
};

namespace {

// The result buffer of a call with a size companion: what the companion measured, plus the NUL.
std::size_t measured(std::int32_t size, const char *companion) {
    if (size < 0)
        throw NativeCallError(std::string(companion) + " answered " + std::to_string(size));
    return static_cast<std::size_t>(size) + 1;
}

Json parseArgument(const std::string &text, const char *name) {
    try {
        return json_record::parse(text);
    } catch (const JsonTypeError &) {
        throw NativeCallError(std::string("connect argument ") + name + " is not JSON");
    }
}

}  // namespace

void *ZelvorFFIImpl::nativeLib(const QString &path) {
    return NativeLibrary::open(QFile::encodeName(path).toStdString());
}

ZelvorFFIImpl::ZelvorFFIImpl(QString libraryPath) : m_libraryPath(std::move(libraryPath)) {}

QString ZelvorFFIImpl::getLibrary() {
#if defined(Q_OS_LINUX)
    const QString platformPath =
        QStringLiteral("/usr/bin/zelvor_dodozeda/libs/linux/libzelvord.so");
#elif defined(Q_OS_MACOS)
    const QString platformPath = QStringLiteral("libzelvord.dylib");
#elif defined(Q_OS_WIN)
    const QString platformPath = QStringLiteral("libzelvord.dll");
#else
    const QString platformPath;
#endif
    return AppSettings::text(QStringLiteral("daemon/libraryPath"), platformPath);
}

ZelvorFFIImpl::TestSeams &ZelvorFFIImpl::testSeams() {
    static TestSeams seams;
    return seams;
}

bool ZelvorFFIImpl::waitForCalls(std::chrono::milliseconds bound) {
    WorkerCount &count = workerCount();
    std::unique_lock lock(count.mutex);
    return count.none.wait_for(lock, bound, [] { return s_workers.load() == 0; });
}

// One native call worker's work, owned by its thread. It counts as a worker until it is
// destroyed, and its count is the last of its members to go: a worker that no longer counts
// holds nothing.
class CallThread {
  public:
    CallThread(std::shared_ptr<ReplyPromise> promise, std::string library, const char *operation,
               ZelvorFFIImpl::Call call)
        : m_promise(std::move(promise)),
          m_library(std::move(library)),
          m_operation(operation),
          m_call(std::move(call)) {}

    void operator()() {
        NativeReply reply;
        try {
            ZelvorFFIImpl::NativeLibrary library(m_library);
            reply = m_call(library);
        } catch (const std::exception &e) {
            reply = NativeReply::failed(std::string(m_operation) + ": " + e.what());
        }
        ReplyInbox::instance().post({std::move(m_promise), m_operation, std::move(reply)});
    }

  private:
    class Count {
      public:
        Count() { ++ZelvorFFIImpl::s_workers; }
        Count(Count &&other) noexcept : m_counts(std::exchange(other.m_counts, false)) {}
        Count(const Count &) = delete;
        Count &operator=(const Count &) = delete;
        Count &operator=(Count &&) = delete;
        ~Count() {
            if (!m_counts) return;
            WorkerCount &count = workerCount();
            std::lock_guard lock(count.mutex);
            if (--ZelvorFFIImpl::s_workers == 0) count.none.notify_all();
        }

      private:
        bool m_counts = true;
    };
    class Seam {
      public:
        Seam() = default;
        Seam(Seam &&other) noexcept : m_armed(std::exchange(other.m_armed, false)) {}
        Seam(const Seam &) = delete;
        Seam &operator=(const Seam &) = delete;
        Seam &operator=(Seam &&) = delete;
        ~Seam() {
            if (!m_armed) return;
            if (const auto &seam = ZelvorFFIImpl::testSeams().whileClosureGoes) seam();
        }

      private:
        bool m_armed = true;
    };

    // Destroyed in the reverse order: the count last.
    Count m_count;
    std::shared_ptr<ReplyPromise> m_promise;
    std::string m_library;
    const char *m_operation;
    ZelvorFFIImpl::Call m_call;
    Seam m_seam;
};

QFuture<NativeReply> ZelvorFFIImpl::run(const char *operation, Call call) {
    auto promise = std::make_shared<ReplyPromise>();
    QFuture<NativeReply> future = promise->future();
    try {
        ReplyInbox::instance();  // made here, on the thread that finishes the futures
        std::thread(CallThread(promise, QFile::encodeName(m_libraryPath).toStdString(), operation,
                               std::move(call)))
            .detach();
    } catch (const std::system_error &e) {
        // No thread or no pipe for the call (the system is out of them): the call fails like
        // any other, finished here as the others are.
        promise->finish(NativeReply::failed(std::string(operation) + ": " + e.what()));
    }
    return future;
}

QFuture<NativeReply> ZelvorFFIImpl::isConnectedFFI(const ZelvordNetwork &network) {
    qCDebug(lcBinding) << "IsConnected for user" << network.userId.c_str();
    return run("IsConnected", [network](NativeLibrary &lib) {
        auto isConnected = lib.get<IsConnectedFn>("IsConnected");
        NativeBuffers buffers;
        const char *userId = buffers.copy(network.userId);
        char *out = buffers.result(resultBufferSize);
        isConnected(out, userId, network.vynid);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::doConnectFFI(const ZelvorNetworkConnect &connect) {
    qCDebug(lcBinding) << "Connect for user" << connect.userIdString.c_str();
    return run("Connect", [connect](NativeLibrary &lib) {
        auto doConnect = lib.get<ConnectFn>("Connect");
        Json body = Json::object();
        body["networkJson"] = parseArgument(connect.networkJson, "networkJson");
        body["proxyConf"] = parseArgument(connect.proxyConf, "proxyConf");
        body["dnsConf"] = parseArgument(connect.dnsConf, "dnsConf");
        NativeBuffers buffers;
        const char *connectJson = buffers.copy(json_record::dump(body));
        const char *userId = buffers.copy(connect.userIdString);
        const char *accountId = buffers.copy(connect.accountIdString);
        const char *token = buffers.copy(connect.tokenString);
        char *out = buffers.result(resultBufferSize);
        const std::int32_t vynid = doConnect(out, connectJson, userId, accountId, token);
        return NativeReply::of(buffers.reply(), vynid);
    });
}

QFuture<NativeReply> ZelvorFFIImpl::canConnectNetworkFFI(const CanConnectParams &params) {
    qCDebug(lcBinding) << "CanConnect for user" << params.userId.c_str();
    return run("CanConnect", [params](NativeLibrary &lib) {
        auto canConnect = lib.get<CanConnectFn>("CanConnect");
        NativeBuffers buffers;
        const char *networkJson = buffers.copy(params.networkJson);
        const char *userId = buffers.copy(params.userId);
        const char *accountId = buffers.copy(params.accountId);
        char *out = buffers.result(resultBufferSize);
        canConnect(out, networkJson, userId, accountId);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::disconnectFFI(const ZelvordNetwork &network) {
    qCDebug(lcBinding) << "Disconnect for user" << network.userId.c_str();
    return run("Disconnect", [network](NativeLibrary &lib) {
        auto disconnect = lib.get<DisconnectFn>("Disconnect");
        NativeBuffers buffers;
        const char *userId = buffers.copy(network.userId);
        char *out = buffers.result(resultBufferSize);
        disconnect(out, userId, network.vynid);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::doSaveDeviceFFI(const SaveDeviceParams &params) {
    qCDebug(lcBinding) << "SaveDevices for user" << params.userId.c_str() << "status"
                       << params.status.c_str();
    return run("SaveDevices", [params](NativeLibrary &lib) {
        auto saveDevices = lib.get<SaveDevicesFn>("SaveDevices");
        NativeBuffers buffers;
        const char *status = buffers.copy(params.status);
        const char *version = buffers.copy(params.version);
        const char *buildNumber = buffers.copy(params.buildNumber);
        const char *accountId = buffers.copy(params.accountId);
        const char *userId = buffers.copy(params.userId);
        const char *token = buffers.copy(params.token);
        char *out = buffers.result(resultBufferSize);
        // The library reads the account id before the user id.
        saveDevices(out, status, version, buildNumber, accountId, userId, token, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::getConnectedNetworkFFI(const std::string &userId) {
    qCDebug(lcBinding) << "ListConnected for user" << userId.c_str();
    return run("ListConnected", [userId](NativeLibrary &lib) {
        auto size = lib.get<SizeFn>("ListConnectedSize");
        auto listConnected = lib.get<ListConnectedFn>("ListConnected");
        NativeBuffers buffers;
        const char *user = buffers.copy(userId);
        char *out = buffers.result(measured(size(user), "ListConnectedSize"));
        listConnected(user, out);  // the input comes first here
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::getDeviceInfoFFI() {
    qCDebug(lcBinding) << "GetSysInfo";
    return run("GetSysInfo", [](NativeLibrary &lib) {
        auto getSysInfo = lib.get<GetSysInfoFn>("GetSysInfo");
        NativeBuffers buffers;
        char *out = buffers.result(resultBufferSize);
        getSysInfo(out);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::registerMemberFFI(const RegisterMemberParams &params) {
    qCDebug(lcBinding) << "RegisterMember for user" << params.userId.c_str();
    return run("RegisterMember", [params](NativeLibrary &lib) {
        auto size = lib.get<SizeFn>("RegisterMemberSize");
        auto registerMember = lib.get<RegisterMemberFn>("RegisterMember");
        NativeBuffers buffers;
        const char *response = buffers.copy(params.networkResponseJson);
        const char *userId = buffers.copy(params.userId);
        const char *token = buffers.copy(params.token);
        char *out = buffers.result(measured(size(response), "RegisterMemberSize"));
        registerMember(out, response, userId, token, nullptr);
        return NativeReply::of(buffers.reply());
    });
}

QFuture<NativeReply> ZelvorFFIImpl::getNetworkQueryParamsFFI(const std::string &userId) {
    qCDebug(lcBinding) << "GetNetworkQueryParams for user" << userId.c_str();
    return run("GetNetworkQueryParams", [userId](NativeLibrary &lib) {
        auto size = lib.get<SizeFn>("GetNetworkQueryParamsSize");
        auto getParams = lib.get<GetNetworkQueryParamsFn>("GetNetworkQueryParams");
        NativeBuffers buffers;
        const char *user = buffers.copy(userId);
        char *out = buffers.result(measured(size(user), "GetNetworkQueryParamsSize"));
        getParams(out, user);
        return NativeReply::of(buffers.reply());
    });
}
