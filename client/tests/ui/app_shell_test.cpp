// The shell with its home page, the change-language screen and the layering rule of the
// sources.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRegularExpression>
#include <QTest>

#include "client_test_env.h"
#include "presentation/change_language/change_language_screen.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/app_widget.h"
#include "presentation/injection.h"

TEST(AppShell, StartsDarkInEnglishAndChoosingALanguageStartsAfresh) {
    ScopedStore store;
    configureInjection();
    StorageManager::saveData(QStringLiteral("appliedTheme"), QStringLiteral("light"));
    AppWidget shell;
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

// Layers run one way: presentation -> application -> domain <- infrastructure.
TEST(Layers, EachFolderIncludesOnlyTheLayersItMay) {
    struct Case {
        const char *folder;
        const char *forbidden;  // the folders it must not include
        int atLeast;            // files, so that a moved folder does not pass empty
    };
    const Case cases[] = {
        {"domain", "application|infrastructure|presentation", 40},
        {"application", "infrastructure|presentation", 30},
        {"infrastructure", "application|presentation", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        QDirIterator it(QStringLiteral(ZELVOR_CLIENT_SOURCE "/") + QLatin1String(c.folder),
                        {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
        const QRegularExpression outer(
            QStringLiteral(R"(#include\s+"(%1)/)").arg(QLatin1String(c.forbidden)));
        int files = 0;
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            ++files;
            const auto found = outer.match(QString::fromUtf8(file.readAll()));
            EXPECT_FALSE(found.hasMatch())
                << file.fileName().toStdString() << ": " << found.captured().toStdString();
        }
        EXPECT_GE(files, c.atLeast);
    }
}
