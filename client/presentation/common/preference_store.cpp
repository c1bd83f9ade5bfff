/*
 * Keeps the preferences in a map and hands whole JSON snapshots of it to a writer thread. A change
 * puts the newest snapshot into m_pending and raises m_requested; writerLoop() takes it, writes it
 * with the mutex released and then sets m_written, which flush() waits for. The mutex guards these
 * hand-over fields, not the map. A store that is not persistent starts no thread, and its changes
 * stay in the map.
 */
#include "presentation/common/preference_store.h"

#include <QFile>
#include <QLoggingCategory>
#include <nlohmann/json.hpp>

#include "presentation/common/secure_file.h"

Q_LOGGING_CATEGORY(lcStore, "zelvor.store")

PreferenceStore::PreferenceStore(QString path) : m_path(std::move(path)) {
    // Decides whether the store is persistent, so it has to run before the thread is started.
    load();
    if (m_persistent) m_writer = std::thread([this] { writerLoop(); });
}

PreferenceStore::~PreferenceStore() {
    if (!m_writer.joinable()) return;
    flush();
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_writer.join();
}

void PreferenceStore::load() {
    if (m_path.isEmpty()) {
        m_persistent = false;
        return;
    }
    QFile file(m_path);
    // A file that is not there yet leaves the store empty but persistent; the first change creates
    // it.
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_persistent = false;
        qCWarning(lcStore) << "preferences kept in memory only:" << m_path << "cannot be read";
        return;
    }
    const QByteArray bytes = file.readAll();
    try {
        const auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!doc.is_object()) throw std::runtime_error("not an object");
        // Filled aside and moved in at the end: a value that is not a string makes get() throw,
        // and m_values must not keep half a file.
        std::map<QString, QString> values;
        for (const auto &[key, value] : doc.items())
            values[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
        m_values = std::move(values);
    } catch (const std::exception &) {
        m_persistent = false;
        qCWarning(lcStore) << "preferences kept in memory only:" << m_path
                           << "is not a preference file";
    }
}

std::optional<QString> PreferenceStore::get(const QString &key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

QStringList PreferenceStore::keys() const {
    QStringList out;
    for (const auto &[key, value] : m_values) out.append(key);
    return out;
}

void PreferenceStore::set(const QString &key, const QString &value) {
    m_values[key] = value;
    scheduleWrite();
}

void PreferenceStore::remove(const QString &key) {
    if (m_values.erase(key) != 0) scheduleWrite();
}

void PreferenceStore::clear() {
    m_values.clear();
    scheduleWrite();
}

void PreferenceStore::scheduleWrite() {
    if (!m_persistent) return;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto &[key, value] : m_values) doc[key.toStdString()] = value.toStdString();
    {
        std::lock_guard lock(m_mutex);
        m_pending = doc.dump();
        ++m_requested;
    }
    m_cv.notify_all();
}

void PreferenceStore::flush() {
    if (!m_persistent) return;
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_written >= m_requested; });
}

void PreferenceStore::writerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || m_pending.has_value(); });
        if (!m_pending) return;  // stopping with nothing left
        // Later changes replace contents not yet written, so one write can cover many.
        std::string contents = std::move(*m_pending);
        m_pending.reset();
        // Read while still locked: if changes 4 to 6 went into this snapshot, upTo is 6, and a
        // change 7 made during the write is left for the next round.
        const std::uint64_t upTo = m_requested;
        lock.unlock();
        QString error;
        if (!writeFileAtomically(m_path, QByteArray::fromStdString(contents), &error))
            qCWarning(lcStore) << "preferences not written:" << error;
        lock.lock();
        // Raised even when the write failed, since flush() would otherwise wait forever.
        m_written = upTo;
        m_cv.notify_all();
    }
}
