// Feeds arbitrary bytes to the feed reader in both modes, with and without plain-content
// fields. The first byte picks the mode (its bit 0: strict, bit 1: plain-content fields,
// so the seeds can start with the digits 0 to 3); the rest is the document.
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikXMLReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool strict = data[0] & 1;
    QSet<QString> plain;
    if (data[0] & 2)
        plain = {QStringLiteral("notes"), QStringLiteral("description")};
    const QByteArray document(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const vossik::VossikXMLNode root = vossik::VossikXMLReader::parse(document, 1 << 20, strict, plain);
        if (root.name.isEmpty())
            __builtin_trap(); // a successful parse always has a named root
    } catch (const vossik::VossikError&) {
    }
    return 0;
}
