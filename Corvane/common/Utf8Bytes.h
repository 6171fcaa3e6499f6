#pragma once

#include <QByteArray>
#include <QStringView>

namespace corvane {

// Calls `add` with each byte of `text` as QString::toUtf8 writes it. ASCII text, the usual case
// for ids and entity tags, is its own UTF-8 and needs no converted copy.
template <typename Add>
void forEachUtf8Byte(QStringView text, Add&& add)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x80) {
            // An ASCII prefix ends on a whole character, so the rest converts as in the whole.
            const QByteArray rest = text.sliced(i).toUtf8();
            for (const char byte : rest)
                add(static_cast<unsigned char>(byte));
            return;
        }
        add(static_cast<unsigned char>(c));
    }
}

// Calls `add` with each byte UTF-8's scheme writes for `value` (below 2^21, a code point or any
// other count): one byte below 0x80, then two, three or four; the bytes of two values compare
// as the values do.
template <typename Add>
void forEachUtf8SchemeByte(char32_t value, Add&& add)
{
    if (value < 0x80) {
        add(static_cast<unsigned char>(value));
        return;
    }
    if (value < 0x800) {
        add(static_cast<unsigned char>(0xC0 | (value >> 6)));
    } else if (value < 0x10000) {
        add(static_cast<unsigned char>(0xE0 | (value >> 12)));
        add(static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F)));
    } else {
        add(static_cast<unsigned char>(0xF0 | ((value >> 18) & 0x07)));
        add(static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F)));
        add(static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F)));
    }
    add(static_cast<unsigned char>(0x80 | (value & 0x3F)));
}

} // namespace corvane
