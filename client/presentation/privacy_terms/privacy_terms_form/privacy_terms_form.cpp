/*
 * Shows two tappable rows, for the privacy policy and the terms, with a divider below. A tap joins
 * the configured site address with the row's path and passes the result to an opener, which the
 * caller can supply in place of the default one.
 */
#include "presentation/privacy_terms/privacy_terms_form/privacy_terms_form.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "domain/config/settings.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_divider.h"

namespace {

// A whole-row tap target: a label and the arrow at the far right.
class LinkRow final : public QWidget {
  public:
    LinkRow(const QString &label, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), m_onTap(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 6, 0, 6);
        auto *text = new QLabel(label, this);
        text->setStyleSheet(QStringLiteral("font-size: 15px;"));
        // The label takes all the spare width, which pushes the arrow to the right edge.
        row->addWidget(text, 1);
        auto *arrow = new QLabel(this);
        arrow->setPixmap(QIcon(QStringLiteral(":/assets/img/right_arrow.svg")).pixmap(16, 16));
        row->addWidget(arrow);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The tap counts on release and only inside the row, so dragging off before letting go
        // cancels it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }

  private:
    std::function<void()> m_onTap;
};

}  // namespace

// Trailing slashes are cut because the paths passed in begin with one; a site ending in "//" still
// gives a single slash before "privacy-policy".
QString PrivacyTermsForm::pageAddress(const QString &path) {
    QString site = AppSettings::text(QStringLiteral("web/productSite"),
                                     QStringLiteral("https://www.zelvor.example"));
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site + path;
}

PrivacyTermsForm::PrivacyTermsForm(std::function<void(const QString &)> open, QWidget *parent)
    : QWidget(parent) {
    // The default must be in place before the rows are made, because their callbacks copy the
    // opener. Those copies stay valid after the constructor returns.
    if (!open) open = [](const QString &url) { AppUtils::launchInWebViewOrVC(url); };
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(26, 16, 26, 0);
    column->setSpacing(0);
    // The address is built at the tap, so the site setting is read then and not when the form is
    // created.
    auto *privacy = new LinkRow(
        localizedText(QStringLiteral("label_privacy_policy")),
        [open] { open(pageAddress(QStringLiteral("/privacy-policy"))); }, this);
    privacy->setObjectName(WidgetKeys::listTilePrivacy);
    column->addWidget(privacy);
    column->addSpacing(15);
    auto *terms = new LinkRow(
        localizedText(QStringLiteral("label_terms_services")),
        [open] { open(pageAddress(QStringLiteral("/terms-of-services"))); }, this);
    terms->setObjectName(WidgetKeys::listTileTerms);
    column->addWidget(terms);
    auto *line = new QWidget(this);
    // The wrapper exists for its margins, which inset the divider and space it from the rows.
    auto *lineLayout = new QVBoxLayout(line);
    lineLayout->setContentsMargins(16, 15, 16, 15);
    lineLayout->addWidget(new ZelvorDivider(QColor(255, 255, 255, 102), line));
    column->addWidget(line);
    column->addStretch();
}
