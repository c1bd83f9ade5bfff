#pragma once
// An international phone-number input: the country, picked from a list with flags, and the
// number, formatted as it is typed (at most 15 characters). It hands over the number in
// international form: "+", the country's dial code and the digits typed.
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

class PhoneNumberInput final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PhoneNumberInput)

  public:
    static constexpr int kMaxLength = 15;

    struct Country {
        QString regionCode;  // "US"
        int dialCode = 0;    // 1
        QString name;
        QString flag;  // the flag emoji
    };

    explicit PhoneNumberInput(QWidget *parent = nullptr);

    // Every region the number library knows, sorted by name.
    static const std::vector<Country> &countries();

    void setCountry(const QString &regionCode);
    QString regionCode() const { return m_country.regionCode; }
    QLineEdit *field() const { return m_field; }
    QPushButton *countryButton() const { return m_countryButton; }
    // The number in international form, or nothing while no digit is typed.
    std::optional<QString> number() const;
    // Shows "Invalid phone number" unless the library finds the number valid for the country.
    bool validate();

  private:
    void pickCountry();
    void reformat(const QString &text);

    Country m_country;
    QPushButton *m_countryButton;
    QLineEdit *m_field;
    QLabel *m_error;
    bool m_formatting = false;
};
