#pragma once
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

// A single-line input with an underline, an optional icon before and element after it, and an
// error text below that shows only when the form asks it to validate.
class ZelvorTextInput final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorTextInput)

  public:
    struct Options {
        QString hint;
        QString key;  // the element identifier of the field
        std::function<void(const QString &)> onChanged;
        std::function<void(const QString &)> onSubmitted;
        QString prefixIcon;  // an SVG asset, or empty
        // Answers the error text for the input, or nothing when it is fine.
        std::function<std::optional<QString>(const QString &)> validator;
        int maxLength = 0;  // 0: no limit
        bool obscure = false;
        QWidget *suffix = nullptr;
    };
    explicit ZelvorTextInput(Options options, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    // Runs the validator and shows its error; answers whether the input is fine.
    bool validate();
    QString errorText() const;

  private:
    Options m_options;
    QLineEdit *m_field;
    QLabel *m_error;
};
