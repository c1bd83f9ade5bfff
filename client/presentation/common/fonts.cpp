/*
 * Registers the font files found in the program's resources and answers their family names. The
 * work is the initialiser of a static local, so it runs on the first call, which needs an existing
 * QGuiApplication, and later calls return the stored list.
 */
#include "presentation/common/fonts.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFonts, "zelvor.fonts")

QStringList Fonts::load() {
    static QStringList families = [] {
        QStringList loaded;
        QDirIterator it(QStringLiteral(":/fonts"));
        while (it.hasNext()) {
            const QString file = it.next();
            const int id = QFontDatabase::addApplicationFont(file);
            if (id < 0) {
                qCWarning(lcFonts) << "font not usable:" << file;
                continue;
            }
            // Several files, such as the weights of one font, can report the same family, which is
            // listed once.
            for (const QString &family : QFontDatabase::applicationFontFamilies(id))
                if (!loaded.contains(family)) loaded << family;
        }
        return loaded;
    }();
    return families;
}
