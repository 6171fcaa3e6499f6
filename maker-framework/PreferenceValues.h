#pragma once

// How a stored preference value reads as a boolean, text or number. The maker framework's
// store and the application's user defaults read alike.

#include <QString>
#include <QVariant>

#include <optional>

namespace vossik::preferenceValue {

// A number: non-zero is true. A text, compared in lower case: "true", "yes", "1" are true,
// "false", "no", "0" false. Anything else: nothing.
std::optional<bool> toBool(const QVariant& value);
// A text: itself. A number: its text form (a boolean gives "1" or "0"). Else nothing.
std::optional<QString> toString(const QVariant& value);
// A number with a finite value; a text that reads as a whole (no surrounding space) as a
// floating-point number with a finite value. Else nothing.
std::optional<double> toDouble(const QVariant& value);
// The toDouble() value truncated toward zero when it lies in [-2^63, 2^63); stored integers
// read exactly. Else nothing.
std::optional<qint64> toInteger(const QVariant& value);

} // namespace vossik::preferenceValue
