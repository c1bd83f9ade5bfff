#pragma once
// The five password rules' tests. The character-class tests look only at the text up to its
// first line terminator (the rule expressions were written as single-line patterns anchored
// at the start), while the length counts the whole text in UTF-16 code units.
#include <QString>

namespace Validator {
bool hasMinLength(const QString &text, int count);
bool hasMinUppercase(const QString &text, int count);
bool hasMinLowercase(const QString &text, int count);
bool hasMinNumericChar(const QString &text, int count);
bool hasMinSpecialChar(const QString &text, int count);
}  // namespace Validator
