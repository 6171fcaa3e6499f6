#pragma once

// Stands in for the Mac's Foundation text services (folding, collation, character classes,
// ISO 639 codes) through ICU, always with an explicit locale, never the process locale.

#include <QString>
#include <QStringList>

#include <string>

namespace corvane::platform {

// Case- and diacritic-insensitive folding, as in the "en_US_POSIX" locale: decompose,
// drop non-spacing marks, fold case, recompose.
QString foldCaseAndDiacritics(const QString& text);

// Case-insensitive comparison with digit runs compared by value ("Episode 2" < "Episode 10"),
// in the fixed "en_US_POSIX" order (code points). Returns <0, 0 or >0.
int compareNumericCaseInsensitive(const QString& a, const QString& b);

// A text folded once for many comparisons by the rule above: comparing two keys gives what
// compareNumericCaseInsensitive gives for their texts, without folding them again (sorting
// n names folds each once rather than at every one of its n log n comparisons).
class NumericSortKey {
public:
    explicit NumericSortKey(const QString& text);
    // <0, 0 or >0, as compareNumericCaseInsensitive of the two texts.
    static int compare(const NumericSortKey& a, const NumericSortKey& b);

private:
    std::u32string m_folded;
    // When every decimal digit in the folded text is an ASCII one: the folded text with each
    // run of digits written as "0", the count of its digits without leading zeros, then those
    // digits, so that two such keys compare as their code points do; each code point written
    // in UTF-8's scheme, whose bytes compare as the code points do (one memcmp). Empty
    // otherwise.
    std::string m_ordered;
    bool m_asciiDigits = false;
};

// Unicode letters, marks and numbers (general categories L*, M*, N*).
bool isAlphanumeric(char32_t codePoint);

// Percent-encodes a path component: alphanumerics (above) and "-", ".", "_", "~" stay,
// every other character becomes "%XX" per UTF-8 byte with upper-case hex digits.
QString percentEncodedPathComponent(const QString& component);

// The path extension of a file name: the text after the last "." of the last path
// component, or empty when there is none (a leading dot alone makes no extension).
QString pathExtension(const QString& name);

// The ISO 639 language codes, lower-cased: ICU's list of languages (two-letter codes and the
// three-letter codes of languages without one), the three-letter ISO 639-2 code of every
// two-letter one, and the ISO 639-2 bibliographic variants ("ger", "fre", ...). Built once.
const QStringList& isoLanguageCodes();

} // namespace corvane::platform
