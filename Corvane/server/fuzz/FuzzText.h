#pragma once

// Shared pieces of the server's writer targets: texts made from the fuzzer's bytes (as UTF-8,
// or as raw UTF-16 units so unpaired surrogates and every control character turn up), and
// what an XML reader must give back for a text the writers escaped.

#include "Corvane/common/fuzz/FuzzCheck.h"
#include <QString>
#include <QStringView>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>

namespace corvane::fuzzing {

inline QString text(FuzzedDataProvider& input, std::size_t longest)
{
    const bool utf16 = input.ConsumeBool();
    const std::string bytes = input.ConsumeRandomLengthString(longest);
    if (!utf16)
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    QString units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.append(QChar(char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8))));
    return units;
}

// The text an XML 1.0 reader must give back: the characters XML can carry, each as it was;
// an unpaired surrogate reads as U+FFFD; other control characters, U+FFFE and U+FFFF are gone.
inline QString xmlText(QStringView text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            out.append(text.sliced(i, 2));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            out.append(QChar(0xFFFD));
        } else if ((unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit == 0xFFFE || unit == 0xFFFF) {
            continue;
        } else {
            out.append(QChar(unit));
        }
    }
    return out;
}

} // namespace corvane::fuzzing
