#pragma once
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// The key-value file behind StorageManager: a map of texts kept in memory and written to a JSON
// file (mode 0600, replaced atomically) by a writer thread of its own, so that the
// user-interface thread never waits for the disk. A read after a write sees the written value.
//
// A file that exists but cannot be read as such a map is never overwritten: the store then keeps
// its values in memory only and says so in the log.
class PreferenceStore {
  public:
    explicit PreferenceStore(QString path);
    ~PreferenceStore();  // writes what is pending
    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    std::optional<QString> get(const QString &key) const;
    bool contains(const QString &key) const { return m_values.count(key) != 0; }
    QStringList keys() const;
    void set(const QString &key, const QString &value);
    void remove(const QString &key);
    void clear();

    // Waits until the file holds every change made so far.
    void flush();
    bool persistent() const { return m_persistent; }
    const QString &path() const { return m_path; }

  private:
    void load();
    void scheduleWrite();
    void writerLoop();

    QString m_path;
    bool m_persistent = true;
    std::map<QString, QString> m_values;  // the owner's thread only

    // Hand-over to the writer thread.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<std::string> m_pending;  // the newest contents not yet taken
    std::uint64_t m_requested = 0;         // changes handed over
    std::uint64_t m_written = 0;           // changes on disk (or given up on)
    bool m_stop = false;
    std::thread m_writer;
};
