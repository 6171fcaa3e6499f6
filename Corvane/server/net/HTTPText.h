#pragma once

// Byte-level helpers shared by the request, range and date parsers of this module.

#include <QByteArrayView>
#include <QStringView>

#include <optional>

namespace corvane::http {

// RFC 9110 token characters: ASCII letters, digits and !#$%&'*+-.^_`|~
bool isTokenCharacter(char c);

// The value of one hexadecimal digit, -1 for anything else.
int hexValue(char c);

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(QByteArrayView bytes);

// A non-empty run of ASCII decimal digits (nothing else, no sign) that fits a signed 64-bit
// integer; leading zeros are allowed.
std::optional<qint64> decimalInt64(QStringView text);

} // namespace corvane::http
