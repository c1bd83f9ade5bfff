/*
 * Takes a phone number for a chosen country and gives it out in international form. Each edit by
 * the user passes through reformat, which strips the text to digits, groups them anew for the
 * current country and writes them back to the field. setCountry ends in the same method, so the
 * grouping follows a change of country. number() and validate() read the field and m_country on
 * demand: the first only assembles a string, the second asks the number library and shows or
 * clears the error.
 */
#include "presentation/mfa_setup/phone_number_input.h"

#include <phonenumbers/asyoutypeformatter.h>
#include <phonenumbers/phonenumberutil.h>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <set>

#include "presentation/core/zelvor_dialog.h"

using i18n::phonenumbers::AsYouTypeFormatter;
using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

namespace {

// Two regional indicator symbols make the flag of a two-letter region code.
QString flagOf(const QString &region) {
    QString flag;
    for (QChar c : region) {
        // Maps A to Z onto the 26 symbols that start at U+1F1E6, so the region must consist of
        // plain letters. For "US", U is 20 places after A and gives U+1F1FA, S is 18 places after
        // and gives U+1F1F8. These lie beyond 16 bits, so each takes two QChars, which fromUcs4
        // produces.
        const char32_t symbol = 0x1F1E6 + static_cast<char32_t>(c.toUpper().unicode() - 'A');
        flag += QString::fromUcs4(&symbol, 1);
    }
    return flag;
}

QString digitsOf(const QString &text) {
    QString digits;
    for (QChar c : text)
        if (c.isDigit()) digits += c;
    return digits;
}

}  // namespace

const std::vector<PhoneNumberInput::Country> &PhoneNumberInput::countries() {
    // Built on the first call and kept for the life of the program, so the references handed out
    // stay valid.
    static const std::vector<Country> list = [] {
        const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
        std::set<std::string> regions;
        util->GetSupportedRegions(&regions);
        std::vector<Country> out;
        for (const std::string &region : regions) {
            Country c;
            c.regionCode = QString::fromStdString(region);
            c.dialCode = util->GetCountryCodeForRegion(region);
            // A region QLocale does not know comes back as AnyTerritory; its code then stands in
            // for the name.
            const QLocale::Territory territory = QLocale::codeToTerritory(c.regionCode);
            c.name = territory == QLocale::AnyTerritory ? c.regionCode
                                                        : QLocale::territoryToString(territory);
            c.flag = flagOf(c.regionCode);
            out.push_back(c);
        }
        std::sort(out.begin(), out.end(),
                  [](const Country &a, const Country &b) { return a.name < b.name; });
        return out;
    }();
    return list;
}

PhoneNumberInput::PhoneNumberInput(QWidget *parent)
    : QWidget(parent),
      m_countryButton(new QPushButton(this)),
      m_field(new QLineEdit(this)),
      m_error(new QLabel(this)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_countryButton->setObjectName(QStringLiteral("phoneCountry"));
    m_countryButton->setCursor(Qt::PointingHandCursor);
    m_countryButton->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: transparent; border: none;"
                       " border-bottom: 1px solid #8A8A8A; font-size: 15px; padding: 6px 4px; }"));
    connect(m_countryButton, &QPushButton::clicked, this, &PhoneNumberInput::pickCountry);
    row->addWidget(m_countryButton);

    m_field->setObjectName(QStringLiteral("phoneNumber"));
    m_field->setPlaceholderText(QStringLiteral("Phone number"));
    m_field->setMaxLength(kMaxLength);
    m_field->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // Digits, and the sign and decimal point a number keyboard offers, with the formatter's
    // spaces, dashes and brackets.
    m_field->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9+.\\-() ]*")), m_field));
    m_field->setStyleSheet(
        QStringLiteral("QLineEdit { color: white; background: transparent; border: none;"
                       " border-bottom: 1px solid #8A8A8A; font-size: 15px; padding: 6px 2px; }"));
    // textEdited fires for user input only, not for setText, so the write made by reformat does
    // not come back through this connection.
    connect(m_field, &QLineEdit::textEdited, this, &PhoneNumberInput::reformat);
    row->addWidget(m_field, 1);
    column->addLayout(row);

    m_error->setObjectName(QStringLiteral("phoneNumberError"));
    m_error->setStyleSheet(QStringLiteral("QLabel { color: #CF6679; font-size: 12px; }"));
    m_error->hide();
    column->addWidget(m_error);
    setCountry(QStringLiteral("US"));
}

void PhoneNumberInput::setCountry(const QString &regionCode) {
    // An unknown code runs through the loop without a match and leaves country, button and number
    // as they were.
    for (const Country &c : countries()) {
        if (c.regionCode != regionCode) continue;
        m_country = c;
        m_countryButton->setText(QStringLiteral("%1 +%2").arg(c.flag).arg(c.dialCode));
        reformat(m_field->text());
        return;
    }
}

void PhoneNumberInput::reformat(const QString &text) {
    if (m_formatting) return;
    m_formatting = true;
    // A formatter remembers the digits it was fed, so a fresh one takes them all from the start;
    // this way edits in the middle of the number work too. The caller owns the returned object.
    std::unique_ptr<AsYouTypeFormatter> formatter(
        PhoneNumberUtil::GetInstance()->GetAsYouTypeFormatter(m_country.regionCode.toStdString()));
    std::string formatted;
    // InputDigit rewrites the output with the whole number so far, so the last pass leaves the
    // result; with no digits it stays empty.
    for (QChar c : digitsOf(text))
        formatter->InputDigit(static_cast<i18n::phonenumbers::char32>(c.unicode()), &formatted);
    QString shown = QString::fromStdString(formatted);
    // For US, 6502532222 becomes "(650) 253-2222", 14 characters, and fits. A longer grouping is
    // given up for the bare digits, cut at 15.
    if (shown.size() > kMaxLength) shown = digitsOf(text).left(kMaxLength);
    // setText moves the cursor to the end, so text that is already right is left alone.
    if (shown != text) m_field->setText(shown);
    m_error->hide();
    m_formatting = false;
}

std::optional<QString> PhoneNumberInput::number() const {
    // With US and "(650) 253-2222" the digits are 6502532222 and the result is +16502532222.
    // Validity is not checked here.
    const QString digits = digitsOf(m_field->text());
    if (digits.isEmpty()) return std::nullopt;
    return QStringLiteral("+%1%2").arg(m_country.dialCode).arg(digits);
}

bool PhoneNumberInput::validate() {
    const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    // The parsed number is only looked at once Parse has succeeded. The region test is stricter
    // than the dial code: a Canadian number also starts with +1 but is not valid for US.
    const bool valid =
        util->Parse(m_field->text().toStdString(), m_country.regionCode.toStdString(), &parsed) ==
            PhoneNumberUtil::NO_PARSING_ERROR &&
        util->IsValidNumberForRegion(parsed, m_country.regionCode.toStdString());
    m_error->setText(valid ? QString() : QStringLiteral("Invalid phone number"));
    m_error->setVisible(!valid);
    return valid;
}

void PhoneNumberInput::pickCountry() {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("phoneCountryDialog"));
    // A window of its own takes no palette from the program, but the theme's text colour
    // reaches it through the style sheet: the list and the search field are given the theme's
    // background too, or the country names would be drawn in the theme's text colour on the
    // platform's background.
    const QPalette theme = window()->palette();
    dialog.setStyleSheet(
        QStringLiteral("QDialog, QListWidget, QLineEdit { background: %1; color: %2; }")
            .arg(theme.color(QPalette::Base).name(), theme.color(QPalette::Text).name()));
    dialog.setWindowTitle(QStringLiteral("Select country"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *search = new QLineEdit(&dialog);
    search->setPlaceholderText(QStringLiteral("Search"));
    auto *list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("phoneCountryList"));
    for (const Country &c : countries()) {
        auto *item = new QListWidgetItem(
            QStringLiteral("%1  %2  +%3").arg(c.flag, c.name).arg(c.dialCode), list);
        item->setData(Qt::UserRole, c.regionCode);
    }
    // The filter runs over the whole row text, so a name or "+49" can find a country; an empty
    // filter shows all rows again.
    connect(search, &QLineEdit::textChanged, list, [list](const QString &filter) {
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setHidden(!list->item(i)->text().contains(filter, Qt::CaseInsensitive));
    });
    // Capturing the dialog by reference holds because exec() below returns before the local dialog
    // is destroyed.
    connect(list, &QListWidget::itemActivated, &dialog, [this, &dialog](QListWidgetItem *item) {
        setCountry(item->data(Qt::UserRole).toString());
        dialog.accept();
    });
    // Some platforms activate an item only on a double click or Enter; this lets a single click
    // choose as well.
    connect(list, &QListWidget::itemClicked, list, &QListWidget::itemActivated);
    layout->addWidget(search);
    layout->addWidget(list);
    dialog.resize(320, 480);
    ZelvorDialog::placeInMiddle(&dialog, this);
    dialog.exec();
}
