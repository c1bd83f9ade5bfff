#pragma once
// Pieces the account and multi-factor screens draw alike: texts on the black page, the logo, the
// code field, and the rule that a screen covered by another one stays quiet.
#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

#include "domain/core/failure.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;
class ZelvorOTPTextField;

namespace AccountUi {

QLabel *text(const QString &text, int pixelSize, int weight = 400, QColor color = Qt::white,
             Qt::Alignment align = Qt::AlignLeft);
// An SVG asset drawn at `size` (device pixels included).
QLabel *picture(const QString &asset, QSize size);
// The program's mark, `size` square, centred in a row of its own.
QWidget *logo(int size);
// The filled accent look of a form's main button, dark label for contrast.
void stylePrimary(QPushButton *button);
// A flat text button in the accent colour.
QPushButton *textButton(const QString &label, const QString &key, std::function<void()> onTap);
// One centred line: `text`, then the text button `link` (objectName `key`) on the same line.
QHBoxLayout *textWithLink(const QString &text, const QString &link, const QString &key,
                          std::function<void()> onTap);
// The six-box code field of the multi-factor screens.
ZelvorOTPTextField *codeField(std::function<void(const QString &)> onCompleted);
// Wraps `content` in a black, vertically scrolling page.
QWidget *scrollPage(QWidget *content);

// Whether `page` is the page its navigator shows. The multi-factor screens share one machine
// and stay alive beneath each other, so only the shown one turns a state into navigation,
// a session write or a message bar: otherwise every covered screen would repeat it.
bool onTop(const QWidget *page);

// The failure text of the multi-factor and sign-up screens: the message, else `fallback`.
QString failureText(const Failure &failure, const QString &fallback);

}  // namespace AccountUi

// The page of the two password screens (the reset's address and the new password): the title
// bar "title_change_password" over a scrolling column that opens with the program's logo and
// name and then shows `form`.
class PasswordPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasswordPage)

  public:
    explicit PasswordPage(QWidget *form, QWidget *parent = nullptr);
};
