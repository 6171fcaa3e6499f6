#pragma once

// The property-list codec behind the preference domains and the settings export and
// import: values are QVariants of the property-list kinds, written as Apple's public XML
// property-list format (<plist version="1.0">) and read back from it.
//
//   string      QString                      integer  int, uint, qlonglong, qulonglong
//   real        double (float accepted)      bool     bool (booleans are numbers)
//   date        QDateTime (whole seconds)    data     QByteArray
//   array       QVariantList (QStringList)   dict     QVariantMap (QVariantHash accepted)
//
// Reading yields QString, bool, qlonglong (qulonglong above 2^63 - 1), double, QDateTime
// in UTC, QByteArray, QVariantList and QVariantMap.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <exception>
#include <optional>
#include <string>

namespace vossik {

// Data that is not a property list this codec reads, or a value it cannot write.
class PropertyListError : public std::exception {
public:
    explicit PropertyListError(QString detail);
    // The sentence a user is shown; the detail (what and where) is for the diagnostic log.
    static QString sentence();
    const QString& detail() const noexcept { return m_detail; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_detail;
    std::string m_what;
};

namespace plist {

// Nesting deeper than this is refused when reading and when checking a value to write.
inline constexpr int maximumDepth = 128;

// A property-list number, with booleans counted as numbers (0 and 1) as the format does.
struct Number {
    enum class Kind { boolean, signedInteger, unsignedInteger, real };
    Kind kind;
    qint64 signedValue = 0;    // boolean and signedInteger
    quint64 unsignedValue = 0; // unsignedInteger
    double realValue = 0;      // real

    bool isInteger() const { return kind != Kind::real; }
    double toDouble() const;
    // The platform's text form of a number: booleans give "1" or "0", integers their
    // decimal digits, reals the shortest text that reads back as the same value.
    QString toText() const;
};

// The number a value holds, when it is one.
std::optional<Number> number(const QVariant& value);

// True when `value` is a property-list value that the XML format keeps exactly: the kinds
// above, nested at most maximumDepth deep, texts (also dictionary keys) that XML 1.0 can
// carry (valid UTF-16, no control characters other than tab, line feed and carriage
// return, no U+FFFE or U+FFFF), dates in the years 1 to 9999.
bool isStorable(const QVariant& value);

// `value` with every date (also inside arrays and dictionaries) cut to whole seconds, the
// precision the XML format keeps; everything else is unchanged.
QVariant normalized(const QVariant& value);

// Value equality of the property-list model: numbers compare by numeric value (so true
// equals 1, and 2 equals 2.0), dates by instant, texts and data by content, arrays element
// by element, dictionaries by key and value. Two invalid QVariants (absent values) are
// equal; an absent and a present value are not.
bool equal(const QVariant& a, const QVariant& b);

// The XML property-list document of `value`. Throws PropertyListError when the value is
// not storable.
QByteArray toXML(const QVariant& value);

// Reads an XML property-list document of at most `limit` bytes. A document type
// declaration is accepted only without an internal subset, so no entity can be declared.
// Throws PropertyListError.
QVariant fromXML(const QByteArray& data, qint64 limit);

} // namespace plist
} // namespace vossik
