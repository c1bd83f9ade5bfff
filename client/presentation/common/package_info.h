#pragma once
#include <QString>

// The program's package information: its version and numeric build number, which the build
// gives it and start-up sets as the application version "<version>+<build number>".
struct PackageInfo {
    QString version;      // empty while the program has none
    QString buildNumber;  // "0" when the version names none

    static PackageInfo fromPlatform();
    // What start-up sets: the version and build number the build was made with.
    static void setFromBuild();
};
