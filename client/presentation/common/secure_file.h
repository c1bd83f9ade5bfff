#pragma once
#include <QByteArray>
#include <QString>

// Files that hold keys or secrets: owner-only from the moment they exist, replaced atomically.

// Writes `data` to a temporary file of mode 0600 beside `path`, syncs it and renames it over
// `path`, creating missing folders with mode 0700. False (and nothing replaced) on any error.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error = nullptr);

// Like writeFileAtomically, but never replaces an existing file: false with *exists set when
// `path` is already there (another process may have made it first).
bool createFileExclusively(const QString &path, const QByteArray &data, bool *exists,
                           QString *error = nullptr);
