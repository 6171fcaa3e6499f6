// Feeds arbitrary bytes to the feed reader in both modes, with and without plain-content
// fields. The first byte picks the mode (its bit 0: strict, bit 1: plain-content fields,
// so the seeds can start with the digits 0 to 3) and, in its other bits, a piece size of 1 to
// 64 bytes; the rest is the document. A parse handed over in pieces of that size must end
// exactly as the parse of the whole text does: the same tree or the same error.
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikXMLReader.h"

#include <cstddef>
#include <cstdint>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool strict = data[0] & 1;
    QSet<QString> plain;
    if (data[0] & 2)
        plain = {QStringLiteral("notes"), QStringLiteral("description")};
    const qsizetype pieceBytes = 1 + (data[0] >> 2);
    const QByteArray document(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const auto parse = [&](qsizetype piece) -> std::variant<vossik::VossikXMLNode, vossik::VossikError> {
        try {
            return vossik::VossikXMLReader::parse(document, 1 << 20, strict, plain, piece);
        } catch (const vossik::VossikError& error) {
            return error;
        }
    };
    const auto whole = parse(std::max<qsizetype>(document.size(), 1));
    if (const auto* root = std::get_if<vossik::VossikXMLNode>(&whole); root && root->name.isEmpty())
        __builtin_trap(); // a successful parse always has a named root
    if (parse(pieceBytes) != whole)
        __builtin_trap();
    return 0;
}
