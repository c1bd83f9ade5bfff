#include "presentation/core/zc_app_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "presentation/common/navigation_helper.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_scale.h"

ZelvorAppBar::ZelvorAppBar(const QString &title, Options options, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("zelvorAppBar"));
    setFixedHeight(69);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    QWidget *left = nullptr;
    if (options.showBack) {
        auto *back = new QToolButton(this);
        back->setObjectName(QStringLiteral("appBarBack"));
        back->setIcon(QIcon(QStringLiteral(":/assets/img/back_icon.svg")));
        back->setAutoRaise(true);
        connect(back, &QToolButton::clicked, this, [this, onBack = options.onBack] {
            if (onBack) {
                onBack();
            } else if (Navigator *navigator = Navigator::of(this)) {
                navigator->pop();
            }
        });
        left = back;
    } else {
        left = options.leading;
    }
    row->addWidget(left ? left : new QWidget(this), 1, Qt::AlignLeft);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("appBarTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: 400;").arg(zcScaled(options.titleSize)));
    row->addWidget(m_title, 2);
    // The actions are centred in the bar's height and set no limit to it: a fixed-size action
    // (the network list's refresh button) with the margins of a nested layout would cap the
    // row's height, and the bar's line would rise above its bottom on that screen only.
    auto *right = new QHBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->addStretch();
    for (QWidget *action : options.actions) right->addWidget(action, 0, Qt::AlignVCenter);
    row->addLayout(right, 1);
    column->addLayout(row, 1);
    column->addWidget(new ZelvorDivider(QColor(255, 255, 255, 38), this));
}
