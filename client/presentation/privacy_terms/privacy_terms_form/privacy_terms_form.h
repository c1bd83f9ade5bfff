#pragma once
#include <QWidget>
#include <functional>

class PrivacyTermsForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrivacyTermsForm)

  public:
    // `open` receives each page address; by default the system browser opens it.
    explicit PrivacyTermsForm(std::function<void(const QString &)> open = {},
                              QWidget *parent = nullptr);
    // The product web site's address (a setting) followed by `path`.
    static QString pageAddress(const QString &path);
};
