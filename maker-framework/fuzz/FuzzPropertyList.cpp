// Feeds arbitrary bytes to the property-list reader; whatever it accepts must be written
// again and read back as an equal value.
#include "maker-framework/PropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QVariant value;
    try {
        value = vossik::plist::fromXML(document, 1 << 20);
    } catch (const vossik::PropertyListError&) {
        return 0;
    }
    if (!vossik::plist::isStorable(value))
        __builtin_trap();
    const QVariant again = vossik::plist::fromXML(vossik::plist::toXML(value), 1 << 24);
    if (!vossik::plist::equal(value, again))
        __builtin_trap();
    return 0;
}
