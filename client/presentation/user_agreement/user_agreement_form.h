#pragma once
// Two boxes the user ticks to accept the privacy policy and the terms before signing up.
#include <QWidget>
#include <functional>

class ZelvorLabeledCheckbox;

class UserAgreementForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UserAgreementForm)

  public:
    // `open` shows a legal page (the system browser by default).
    explicit UserAgreementForm(std::function<void(const QString &)> open = nullptr,
                               QWidget *parent = nullptr);

  private:
    void agree();

    bool m_privacy = false;
    bool m_terms = false;
    ZelvorLabeledCheckbox *m_privacyBox;
    ZelvorLabeledCheckbox *m_termsBox;
};
