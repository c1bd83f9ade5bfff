#pragma once
#include <QString>
#include <QVariant>

// The program's settings: endpoints, file locations and the library path, read from an INI file.
// The file is $ZELVOR_DODOZEDA_SETTINGS when that is set, else "settings.ini" in the user's
// configuration folder of the program; a key that the file does not hold takes the default
// given at the call. Nothing secret is kept here: keys live in files of their own.
//
// Keys (see client/README.md): daemon/libraryPath; cloud/apiBaseUrl, cloud/caFile,
// cloud/callbackUrl, cloud/reachabilityHost; store/file, store/keyFile; logging/credentialsFile,
// logging/projectId, logging/logId, logging/writeUrl, logging/tokenUrl.
class AppSettings {
  public:
    static QString text(const QString &key, const QString &fallback);
    // Replaces a value for the rest of the run (tests and the command line use it).
    static void set(const QString &key, const QVariant &value);
    // Drops every value set at run time.
    static void resetOverrides();
    static QString filePath();
};
