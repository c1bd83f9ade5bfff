#include "presentation/password_validator/validator.h"

#include <QStringView>

namespace {

// ECMAScript line terminators: "." stops at them, so a class member after the first one can
// never be matched by a pattern anchored at the text's start.
bool isLineTerminator(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == u'\u2028' || u == u'\u2029';
}

template <class InClass>
bool hasAtLeast(const QString &text, int count, InClass inClass) {
    int found = 0;
    for (QChar c : text) {
        if (isLineTerminator(c)) break;
        if (inClass(c.unicode()) && ++found >= count) return true;
    }
    return found >= count;
}

}  // namespace

namespace Validator {

bool hasMinLength(const QString &text, int count) {
    return text.size() >= count;
}

bool hasMinUppercase(const QString &text, int count) {
    return hasAtLeast(text, count, [](char16_t u) { return u >= u'A' && u <= u'Z'; });
}

bool hasMinLowercase(const QString &text, int count) {
    return hasAtLeast(text, count, [](char16_t u) { return u >= u'a' && u <= u'z'; });
}

bool hasMinNumericChar(const QString &text, int count) {
    return hasAtLeast(text, count, [](char16_t u) { return u >= u'0' && u <= u'9'; });
}

bool hasMinSpecialChar(const QString &text, int count) {
    static const QString specials = QStringLiteral("$&+,:;/=?@#|'<>.^*()%!-");
    return hasAtLeast(text, count, [](char16_t u) { return specials.contains(QChar(u)); });
}

}  // namespace Validator
