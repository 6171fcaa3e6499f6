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

} // namespace corvane
