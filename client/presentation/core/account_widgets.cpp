/*
 * Builds the widgets that the account screens have in common, and the frame page of the password
 * screens. The building functions hand back widgets or layouts without a parent, so the caller
 * must place them in a layout or under a widget, which then owns them. Larger pieces are put
 * together from smaller ones: logo draws through picture, and textWithLink joins text and
 * textButton. onTop and failureText build nothing; they tell a screen whether it is the shown one
 * and which text a failure gets.
 */
#include "presentation/core/account_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zelvor_otp_text_field.h"

namespace AccountUi {

QLabel *text(const QString &text, int pixelSize, int weight, QColor color, Qt::Alignment align) {
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(align);
    // HexArgb writes the alpha into the style sheet as well, so white becomes #ffffffff; the plain
    // colour name would lose any transparency.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: %3;"
                                        " background: transparent; }")
                             .arg(color.name(QColor::HexArgb))
                             .arg(pixelSize)
                             .arg(weight));
    return label;
}

QWidget *logo(int size) {
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel *mark = picture(QStringLiteral(":/assets/img/app_logo.svg"), QSize(size, size));
    mark->setObjectName(QStringLiteral("appLogo"));
    // Equal stretches on both sides keep the mark centred however wide the row becomes.
    layout->addStretch();
    layout->addWidget(mark);
    layout->addStretch();
    return row;
}

QLabel *picture(const QString &asset, QSize size) {
    const qreal ratio = 2.0;  // sharp on high-density screens too
    // The pixmap has twice the pixels on each side: a size of 72 by 72 gives 144 by 144.
    QPixmap pixmap(size * ratio);
    // A new pixmap holds undefined pixels, so it is cleared before the drawing, which may leave
    // parts uncovered.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QSvgRenderer(asset).render(&painter);
    painter.end();
    // Makes Qt lay the doubled pixels out over the asked size, 144 pixels over 72 units, so that
    // the picture fits the label's fixed size.
    pixmap.setDevicePixelRatio(ratio);
    auto *label = new QLabel;
    label->setFixedSize(size);
    label->setPixmap(pixmap);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

void stylePrimary(QPushButton *button) {
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #61E3A7; color: #000000; border: none; border-radius: 10px;"
        " font-size: 16px; font-weight: 600; }"
        "QPushButton:disabled { background: rgba(97, 227, 167, 110); color: #3A3A3A; }"));
}

QPushButton *textButton(const QString &label, const QString &key, std::function<void()> onTap) {
    auto *button = new QPushButton(label);
    button->setObjectName(key);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #61E3A7; background: transparent; border: none; font-size: 14px;"
        " font-weight: 600; padding: 4px; }"));
    // The click calls onTap without a check, so it must hold a callable. The button is also the
    // context object, which ends the connection with it.
    QObject::connect(button, &QPushButton::clicked, button,
                     [onTap = std::move(onTap)] { onTap(); });
    return button;
}

QHBoxLayout *textWithLink(const QString &text, const QString &link, const QString &key,
                          std::function<void()> onTap) {
    // The parameter `text` hides the function of that name here, which is why the call below is
    // qualified with AccountUi.
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch();
    // One line: the text keeps its width rather than wrapping beside the link, and both are
    // centred on the row's middle, so that their letters share a line.
    QLabel *label = AccountUi::text(text, 14, 400, Qt::white, Qt::AlignRight | Qt::AlignVCenter);
    label->setWordWrap(false);
    row->addWidget(label, 0, Qt::AlignVCenter);
    row->addWidget(textButton(link, key, std::move(onTap)), 0, Qt::AlignVCenter);
    row->addStretch();
    return row;
}

ZelvorOTPTextField *codeField(std::function<void(const QString &)> onCompleted) {
    ZelvorOTPTextField::Config config;
    config.length = 6;
    config.width = 360;
    config.style = QFont(QStringLiteral("Blinker"));
    config.style.setPixelSize(16);
    config.textColor = Qt::black;
    // Single keystrokes are not passed on; the caller hears only through onCompleted.
    config.onChanged = [](const QString &) {};
    config.onCompleted = std::move(onCompleted);
    auto *field = new ZelvorOTPTextField(config);
    field->setObjectName(QStringLiteral("otpField"));
    return field;
}

QWidget *scrollPage(QWidget *content) {
    content->setStyleSheet(content->styleSheet());
    auto *scroll = new QScrollArea;
    // The content follows the width of the view, so texts wrap to it. This matters because the
    // horizontal bar is off and wider content could not be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; border: none; }"));
    // The style sheet above matches only the scroll area itself, so the content paints its own
    // black through its palette.
    content->setAutoFillBackground(true);
    QPalette black = content->palette();
    black.setColor(QPalette::Window, Qt::black);
    content->setPalette(black);
    // The scroll area takes ownership of the content here.
    scroll->setWidget(content);
    return scroll;
}

// Climbs from the page to the nearest navigator above it and compares that navigator's top page
// with the ancestor lying directly in it. The page may therefore be nested inside the page that
// was pushed.
bool onTop(const QWidget *page) {
    // A page shown on its own, outside any navigator, is the shown page.
    for (const QWidget *w = page; w; w = w->parentWidget()) {
        if (const auto *navigator = qobject_cast<const Navigator *>(w->parentWidget()))
            return navigator->top() == w;
    }
    return true;
}

// A server error gets its translated text and ignores the fallback, which serves only an error
// message that is empty.
QString failureText(const Failure &failure, const QString &fallback) {
    return failure.match(
        [](const Failure::ServerError &) {
            return localizedText(QStringLiteral("server_error_message"));
        },
        [&](const Failure::ErrorMessage &m) {
            return m.errorMessage.isEmpty() ? fallback : m.errorMessage;
        });
}

}  // namespace AccountUi

PasswordPage::PasswordPage(QWidget *form, QWidget *parent) : QWidget(parent) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("title_change_password")),
                                       ZelvorAppBar::Options{}, this));
    auto *content = new QWidget;
    auto *body = new QVBoxLayout(content);
    body->setContentsMargins(24, 24, 24, 24);
    body->setSpacing(0);
    auto *logo = new QLabel(content);
    logo->setPixmap(QIcon(QStringLiteral(":/assets/img/app_logo.svg")).pixmap(72, 72));
    body->addWidget(logo, 0, Qt::AlignHCenter);
    auto *name = new QLabel(localizedText(QStringLiteral("app_name")), content);
    name->setStyleSheet(QStringLiteral("font-size: 22px;"));
    body->addWidget(name, 0, Qt::AlignHCenter);
    body->addSpacing(24);
    // The layout moves the form under `content`, so it is destroyed together with the page.
    body->addWidget(form);
    body->addStretch();
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    // Only the scroll area has a stretch factor, so it takes the height left over and the title
    // bar stays in place while the form scrolls.
    column->addWidget(scroll, 1);
}
