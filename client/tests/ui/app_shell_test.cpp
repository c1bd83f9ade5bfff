// The shell with its home page, the change-language screen and the layering rule of the
// sources.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRegularExpression>
#include <QTest>
#include <map>
#include <set>

#include "client_test_env.h"
#include "presentation/change_language/change_language_screen.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/app_widget.h"
#include "presentation/injection.h"
#include "presentation/shell_routes.h"

TEST(AppShell, StartsDarkInEnglishAndChoosingALanguageStartsAfresh) {
    ScopedStore store;
    configureInjection();
    StorageManager::saveData(QStringLiteral("appliedTheme"), QStringLiteral("light"));
    AppWidget shell([](AppWidget &s) { defineShellRoutes(s); });
    shell.resize(375, 667);
    shell.show();
    EXPECT_EQ(shell.theme(), AppTheme::light);
    EXPECT_EQ(StorageManager::readData(QStringLiteral("languageCode")), QStringLiteral("en"));
    ASSERT_EQ(shell.navigator()->depth(), 1);
    EXPECT_EQ(shell.navigator()->top()->objectName(), "networkScreen");

    int closedDrawer = 0;
    NavigationHelper::push(shell.navigator()->top(),
                           new ChangeLanguageScreen([&] { ++closedDrawer; }));
    ASSERT_EQ(shell.navigator()->depth(), 2);
    auto *row = shell.findChild<QWidget *>(QStringLiteral("languageRow0"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->findChild<QWidget *>(QStringLiteral("selectedMark")));
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(closedDrawer, 1);
    EXPECT_EQ(shell.navigator()->depth(), 1);
    EXPECT_EQ(shell.navigator()->top()->objectName(), "networkScreen");
    EXPECT_EQ(shell.theme(), AppTheme::dark);
    getIt().reset();
}

// Layers run one way: presentation -> application -> domain <- infrastructure; the screens
// reach infrastructure only through the composition root (the container's set-up).
TEST(Layers, EachFolderIncludesOnlyTheLayersItMay) {
    struct Case {
        const char *folder;
        const char *forbidden;  // the folders it must not include
        const char *exempt;     // the one file allowed to, or null
        int atLeast;            // files, so that a moved folder does not pass empty
    };
    const Case cases[] = {
        {"domain", "application|infrastructure|presentation", nullptr, 40},
        {"application", "infrastructure|presentation", nullptr, 30},
        {"infrastructure", "application|presentation", nullptr, 6},
        {"presentation", "infrastructure", "presentation/injection.cpp", 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        QDirIterator it(QStringLiteral(ZELVOR_CLIENT_SOURCE "/") + QLatin1String(c.folder),
                        {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
        const QRegularExpression outer(
            QStringLiteral(R"(#include\s+"(%1)/)").arg(QLatin1String(c.forbidden)));
        int files = 0;
        int exemptSeen = 0;
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            ++files;
            if (c.exempt && file.fileName().endsWith(QLatin1String(c.exempt))) {
                ++exemptSeen;
                continue;
            }
            const auto found = outer.match(QString::fromUtf8(file.readAll()));
            EXPECT_FALSE(found.hasMatch())
                << file.fileName().toStdString() << ": " << found.captured().toStdString();
        }
        EXPECT_GE(files, c.atLeast);
        if (c.exempt) {
            EXPECT_EQ(exemptSeen, 1) << c.exempt;
        }
    }
}

// Within presentation/, the folders (and the files at its top) include each other one way:
// no circle, so that each can be read and changed knowing only what lies below it.
TEST(Layers, PresentationFoldersIncludeEachOtherOneWay) {
    const QString root = QStringLiteral(ZELVOR_CLIENT_SOURCE "/presentation/");
    // A file's part: its first folder under presentation/, or its own name at the top.
    const auto partOf = [](QString relative) {
        const qsizetype slash = relative.indexOf(QLatin1Char('/'));
        if (slash >= 0) return relative.left(slash);
        return relative.left(relative.lastIndexOf(QLatin1Char('.')));
    };
    std::map<QString, std::set<QString>> includes;
    const QRegularExpression include(QStringLiteral(R"re(#include\s+"presentation/([^"]+)")re"));
    QDirIterator it(root, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString from = partOf(file.fileName().mid(root.size()));
        auto matches = include.globalMatch(QString::fromUtf8(file.readAll()));
        while (matches.hasNext()) {
            const QString to = partOf(matches.next().captured(1));
            if (to != from) includes[from].insert(to);
        }
    }
    ASSERT_GE(includes.size(), 15u);
    // Every part that reaches itself again names one circle, with its way round.
    for (const auto &[start, _] : includes) {
        std::map<QString, QString> cameFrom;
        std::vector<QString> todo{start};
        while (!todo.empty()) {
            const QString at = todo.back();
            todo.pop_back();
            for (const QString &next : includes[at]) {
                if (cameFrom.count(next)) continue;
                cameFrom[next] = at;
                todo.push_back(next);
            }
        }
        if (!cameFrom.count(start)) continue;
        QStringList way{start};
        for (QString at = cameFrom[start]; at != start && way.size() < 40; at = cameFrom[at])
            way.prepend(at);
        way.prepend(start);
        ADD_FAILURE() << "circle: " << way.join(QStringLiteral(" -> ")).toStdString();
    }
}
