#pragma once
#include <QColor>
#include <QPushButton>
#include <functional>
#include <optional>

// A raised button, corner radius 10; without an action it is disabled (a fill colour then at
// half opacity). It shows its label exactly: an "&" is a character, never a keyboard mnemonic.
class ZelvorButton final : public QPushButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorButton)

  public:
    ZelvorButton(const QString &label, std::function<void()> onPressed, int width, int height = 40,
                 std::optional<QColor> fill = std::nullopt, QWidget *parent = nullptr);

    // The label as shown (text() holds it with every "&" doubled, as a button draws that "&").
    QString label() const;
    // A button text that shows `label` exactly.
    static QString literal(const QString &label);
};
