#pragma once
// What the client tests share: the application object (with ZELVOR_TEST_WIDGETS the program's
// own, offscreen unless the run picks a platform), private XDG folders, waiting on futures while
// the event loop runs, a private folder per test, and a record of every log line.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

// Runs the event loop until `done` holds or `timeout` passes; answers `done()`. The default
// bound is a guard for a loaded machine: the wait ends as soon as `done` holds.
bool spinUntil(const std::function<bool()> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The future's result once it is finished (the event loop runs meanwhile); nothing when it
// is cancelled or does not finish in time.
template <class T>
std::optional<T> await(QFuture<T> future,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!spinUntil([&] { return future.isFinished(); }, timeout)) return std::nullopt;
    if (future.isCanceled() || future.resultCount() == 0) return std::nullopt;
    return future.result();
}

// Every Qt log line while it lives, from any thread.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool anyContains(const QString &text) const;

  private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &);
    QtMessageHandler m_previous;
};

// A fresh store and key file in a private folder, opened as the process-wide store.
class ScopedStore {
  public:
    ScopedStore();
    ~ScopedStore();
    QString storeFile() const { return m_dir.filePath(QStringLiteral("prefs/store.json")); }
    QString keyFile() const { return m_dir.filePath(QStringLiteral("prefs/store.key")); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

  private:
    QTemporaryDir m_dir;
};
