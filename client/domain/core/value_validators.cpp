#include "domain/core/value_validators.h"

#include <QList>
#include <QStringView>

#include "domain/core/error.h"

QString ValueFailure::name() const {
    switch (kind) {
        case Kind::invalidEmail:
            return QStringLiteral("invalidEmail");
        case Kind::invalidPassword:
            return QStringLiteral("invalidPassword");
        case Kind::passwordNotMatched:
            return QStringLiteral("passwordNotMatched");
        case Kind::invalidCode:
            return QStringLiteral("invalidCode");
    }
    return {};
}

UnexpectedValueError::UnexpectedValueError(const ValueFailure &failure)
    : std::logic_error(
          QStringLiteral(
              "Encounter a ValueFailureat an unrecoverable point, Terminating. Failure was: %1")
              .arg(failure.name())
              .toStdString()) {}

namespace {

// The address rule is the web forms' usual pattern, read with ECMAScript rules on UTF-16 code
// units:
//   ^(([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@
//    ((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,}))$
// It is matched by hand because neither PCRE's \s and $ nor its "." agree with ECMAScript's.

bool isLineTerminator(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029;
}

// ECMAScript \s: WhiteSpace (including the space separators) and LineTerminator.
bool isEcmaSpace(char16_t c) {
    switch (c) {
        case 0x0009:
        case 0x000B:
        case 0x000C:
        case 0x0020:
        case 0x00A0:
        case 0xFEFF:
        case 0x1680:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (c >= 0x2000 && c <= 0x200A) || isLineTerminator(c);
    }
}

bool isAtomChar(char16_t c) {
    switch (c) {
        case u'<':
        case u'>':
        case u'(':
        case u')':
        case u'[':
        case u']':
        case u'\\':
        case u'.':
        case u',':
        case u';':
        case u':':
        case u'@':
        case u'"':
            return false;
        default:
            return !isEcmaSpace(c);
    }
}

bool isAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Dot-separated runs of atom characters, no empty run.
bool isUnquotedLocal(QStringView s) {
    if (s.isEmpty()) return false;
    qsizetype run = 0;
    for (QChar ch : s) {
        char16_t c = ch.unicode();
        if (c == u'.') {
            if (run == 0) return false;
            run = 0;
        } else if (isAtomChar(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return run > 0;
}

// A double quote, at least one character that ends no line, a double quote.
bool isQuotedLocal(QStringView s) {
    if (s.size() < 3 || s.front() != u'"' || s.back() != u'"') return false;
    for (QChar ch : s.mid(1, s.size() - 2))
        if (isLineTerminator(ch.unicode())) return false;
    return true;
}

bool isBracketedAddress(QStringView s) {
    if (s.size() < 2 || s.front() != u'[' || s.back() != u']') return false;
    const auto groups = s.mid(1, s.size() - 2).split(u'.');
    if (groups.size() != 4) return false;
    for (QStringView g : groups) {
        if (g.isEmpty() || g.size() > 3) return false;
        for (QChar ch : g)
            if (!isAsciiDigit(ch.unicode())) return false;
    }
    return true;
}

// Labels of letters, digits and hyphens, each ended by a dot, then two or more letters.
bool isHostName(QStringView s) {
    const auto labels = s.split(u'.');
    if (labels.size() < 2) return false;
    for (qsizetype i = 0; i + 1 < labels.size(); ++i) {
        if (labels[i].isEmpty()) return false;
        for (QChar ch : labels[i]) {
            char16_t c = ch.unicode();
            if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != u'-') return false;
        }
    }
    QStringView top = labels.back();
    if (top.size() < 2) return false;
    for (QChar ch : top)
        if (!isAsciiLetter(ch.unicode())) return false;
    return true;
}

}  // namespace

ValueResult validateEmailAddress(const QString &input) {
    // Neither domain form contains "@", so any match splits at the last one.
    const qsizetype at = input.lastIndexOf(u'@');
    if (at < 0) return ValueFailure::invalidEmail(input);
    QStringView local = QStringView(input).left(at);
    QStringView domain = QStringView(input).mid(at + 1);
    const bool localOk = isUnquotedLocal(local) || isQuotedLocal(local);
    const bool domainOk = isBracketedAddress(domain) || isHostName(domain);
    if (localOk && domainOk) return input;
    return ValueFailure::invalidEmail(input);
}

ValueResult validatePassword(const QString &input) {
    if (input.size() > 7) return input;
    return ValueFailure::invalidPassword(input);
}

ValueResult validateConfirmPassword(const QString &password, const QString &confirmPassword) {
    if (!password.isEmpty() && !confirmPassword.isEmpty() && password == confirmPassword)
        return confirmPassword;
    return ValueFailure::passwordNotMatched(confirmPassword);
}

ValueResult validateVerificationCode(const QString &input) {
    if (input.size() == 6) return input;
    return ValueFailure::invalidCode(input);
}
