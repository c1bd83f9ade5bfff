/*
 * Declares the widget that forms the body of the about page.
 */
#pragma once
#include <QWidget>

class AboutUsForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutUsForm)

  public:
    static const QString kDescription;
    explicit AboutUsForm(QWidget *parent = nullptr);
};
