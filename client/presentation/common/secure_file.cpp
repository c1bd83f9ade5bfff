/*
 * Writes data through a temporary file, so that `path` does not show half-written contents. Both
 * public functions start with writeTemporary(), which makes the folders, writes and syncs; they
 * differ in the last step, where rename() replaces an existing file and link() refuses to. The
 * folder is synced afterwards so that the new name reaches the disk too. The temporary file lies
 * in the target's folder because both calls work only within one file system.
 */
#include "presentation/common/secure_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <string>

namespace {

void setError(QString *error, const QString &what) {
    // Must run right after the failed call, while errno still holds its cause.
    if (error) *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
}

bool makeFolders(const std::string &dir, QString *error) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return true;
    // Parents come first: for /a/b/c with only /a there, the recursion makes /a/b and then returns
    // to make /a/b/c.
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash), error))
        return false;
    // EEXIST counts as success, since another process may make the folder between stat() and
    // mkdir().
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, QStringLiteral("cannot create folder"));
        return false;
    }
    return true;
}

// Writes a synced temporary file of mode 0600 in the folder of `path`; returns its name.
bool writeTemporary(const QString &path, const QByteArray &data, std::string *tmpName,
                    QString *error) {
    const std::string target = QFile::encodeName(path).toStdString();
    const std::string dir = QFile::encodeName(QFileInfo(path).absolutePath()).toStdString();
    if (!makeFolders(dir, error)) return false;
    std::string tmpl = target + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create temporary file"));
        return false;
    }
    const char *p = data.constData();
    qsizetype left = data.size();
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && left > 0) {
        // write() may take less than it is given: if it takes 60 of 100 bytes, the next round
        // offers the other 40.
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else {
            p += n;
            left -= n;
        }
    }
    // The data must be on disk before the caller gives the file its final name; otherwise a crash
    // could leave that name on incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // Comes before close() and unlink(), which may overwrite errno.
    if (!ok) setError(error, QStringLiteral("cannot write temporary file"));
    ::close(fd);
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    *tmpName = tmpl;
    return true;
}

void syncFolder(const QString &path) {
    const std::string dir = QFile::encodeName(QFileInfo(path).absolutePath()).toStdString();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error) {
    std::string tmp;
    if (!writeTemporary(path, data, &tmp, error)) return false;
    if (::rename(tmp.c_str(), QFile::encodeName(path).constData()) != 0) {
        setError(error, QStringLiteral("cannot replace file"));
        ::unlink(tmp.c_str());
        return false;
    }
    syncFolder(path);
    return true;
}

bool createFileExclusively(const QString &path, const QByteArray &data, bool *exists,
                           QString *error) {
    *exists = false;
    std::string tmp;
    if (!writeTemporary(path, data, &tmp, error)) return false;
    // link() fails on an existing name, where rename() would replace it.
    const int rc = ::link(tmp.c_str(), QFile::encodeName(path).constData());
    // Saved because unlink() may change errno, and put back below for setError().
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        errno = linkErrno;
        if (linkErrno == EEXIST) *exists = true;
        setError(error, QStringLiteral("cannot create file"));
        return false;
    }
    syncFolder(path);
    return true;
}
