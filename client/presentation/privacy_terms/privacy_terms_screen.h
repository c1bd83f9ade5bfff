#pragma once
// Links to the privacy policy and the terms of service on the product web site.
#include <QWidget>

class PrivacyTermsScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrivacyTermsScreen)

  public:
    explicit PrivacyTermsScreen(QWidget *parent = nullptr);
};
