/*
 * Text helpers for searching, sorting and naming files, built on ICU where ASCII rules are not
 * enough. Ordering has two routes with one result: compareFolded() walks two folded strings, while
 * NumericSortKey prepares a byte string once, so that sorting many names costs a plain byte
 * comparison for each pair. Both start from foldedCodePoints() and treat a run of digits as a
 * number. The remaining functions are independent of these and of each other, and keep no state
 * apart from the language list, which is built once.
 */
#include "Corvane/platform/TextServices.h"

#include "Corvane/common/Utf8Bytes.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <string>

namespace corvane::platform {
namespace {

icu::UnicodeString toICU(const QString& text)
{
    // The length is passed explicitly, so a null character inside the text does not end it.
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString fromICU(const icu::UnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Full case folding, code point by code point (ICU's default folding).
std::u32string foldedCodePoints(const QString& text)
{
    // ASCII folds to itself with A-Z lowered (full case folding changes nothing else there).
    const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        // ASCII folding maps one unit to one code point, so the result has the length of the
        // input.
        std::u32string out(static_cast<size_t>(text.size()), U'\0');
        std::transform(text.cbegin(), text.cend(), out.begin(), [](QChar c) {
            const char16_t unit = c.unicode();
            return static_cast<char32_t>(unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit);
        });
        return out;
    }
    icu::UnicodeString folded = toICU(text);
    // Full folding can lengthen the text, as "ß" becomes "ss", so sizes are taken from the folded
    // string.
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::u32string out;
    out.reserve(static_cast<size_t>(folded.length()));
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // Steps over two units when the code point was a surrogate pair, otherwise over one.
        i += U16_LENGTH(c);
    }
    return out;
}

bool isDecimalDigit(char32_t c)
{
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    // Takes in the decimal digits of other scripts, but not numbers such as "²" or "½", which are
    // in another category.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

int digitValue(char32_t c)
{
    if (c < 0x80)
        return static_cast<int>(c - U'0');
    return u_charDigitValue(static_cast<UChar32>(c));
}

int compareFolded(const std::u32string& x, const std::u32string& y)
{
    // The "en_US_POSIX" order is the code point order; case is folded away and runs of
    // decimal digits compare by their value (leading zeros do not count).
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (isDecimalDigit(x[i]) && isDecimalDigit(y[j])) {
            size_t iEnd = i, jEnd = j;
            while (iEnd < x.size() && isDecimalDigit(x[iEnd]))
                ++iEnd;
            while (jEnd < y.size() && isDecimalDigit(y[jEnd]))
                ++jEnd;
            // Skips leading zeros but leaves the last digit, so "000" is compared as "0" and never
            // as an empty run.
            size_t iStart = i, jStart = j;
            while (iStart + 1 < iEnd && digitValue(x[iStart]) == 0)
                ++iStart;
            while (jStart + 1 < jEnd && digitValue(y[jStart]) == 0)
                ++jStart;
            // Without leading zeros the longer run is the larger number. For "010" and "9" the
            // lengths are 2 and 1, so 9 comes first. No integer is formed, so a long run cannot
            // overflow.
            const size_t xLength = iEnd - iStart, yLength = jEnd - jStart;
            if (xLength != yLength)
                return xLength < yLength ? -1 : 1;
            for (; iStart < iEnd; ++iStart, ++jStart) {
                // Values are compared, not code points, so the same number written in two scripts'
                // digits is equal.
                const int dx = digitValue(x[iStart]);
                const int dy = digitValue(y[jStart]);
                if (dx != dy)
                    return dx < dy ? -1 : 1;
            }
            i = iEnd;
            j = jEnd;
            continue;
        }
        // Reached when at least one side is not a digit; plain code point order then decides.
        if (x[i] != y[j])
            return x[i] < y[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < x.size())
        return 1;
    if (j < y.size())
        return -1;
    // Zero does not mean identical text: "A01" and "a1" end here, so a caller that needs a strict
    // order must break the tie itself.
    return 0;
}

} // namespace

QString foldCaseAndDiacritics(const QString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // This fallback folds case only and leaves the diacritics in place.
    if (U_FAILURE(status))
        return text.toCaseFolded();

    // Decomposing splits "É" into "E" and a combining acute accent, which is what allows the loop
    // below to drop the accent.
    icu::UnicodeString decomposed = nfd->normalize(toICU(text), status);
    if (U_FAILURE(status))
        return text.toCaseFolded();

    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Only non-spacing marks go. A letter without a decomposition, such as "ø", stays as it
        // is.
        if (u_charType(c) != U_NON_SPACING_MARK)
            stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.foldCase(U_FOLD_CASE_DEFAULT);
    // Composes again what decomposition split but the loop kept, such as Korean syllables.
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    return U_FAILURE(status) ? fromICU(stripped) : fromICU(composed);
}

int compareNumericCaseInsensitive(const QString& a, const QString& b)
{
    return compareFolded(foldedCodePoints(a), foldedCodePoints(b));
}

NumericSortKey::NumericSortKey(const QString& text)
    : m_folded(foldedCodePoints(text))
{
    // Digits of other scripts have code points away from "0" to "9", so their bytes would not sort
    // by value. Such a key leaves m_ordered unfilled and is compared through m_folded.
    m_asciiDigits = std::none_of(m_folded.begin(), m_folded.end(), [](char32_t c) { return c >= 0x80 && isDecimalDigit(c); });
    if (!m_asciiDigits)
        return;
    // A run of digits meets a letter as its first digit would: no letter lies between "0" and
    // "9". Two runs meet as their values do: the shorter value first, then digit by digit.
    const auto put = [this](char32_t value) {
        forEachUtf8SchemeByte(value, [this](unsigned char byte) { m_ordered.push_back(static_cast<char>(byte)); });
    };
    m_ordered.reserve(m_folded.size() + 4);
    for (size_t i = 0; i < m_folded.size();) {
        if (!isDecimalDigit(m_folded[i])) {
            put(m_folded[i++]);
            continue;
        }
        size_t end = i;
        while (end < m_folded.size() && isDecimalDigit(m_folded[end]))
            ++end;
        // Drops leading zeros as compareFolded() does, keeping one digit, so "a010" and "a10" get
        // the same key.
        while (i + 1 < end && m_folded[i] == U'0')
            ++i;
        // A run is written as "0", its length, then its digits. "a9" gives a, 0, 1, 9 and "a10"
        // gives a, 0, 2, 1, 0; the length decides, and 9 sorts before 10.
        put(U'0');
        put(static_cast<char32_t>(std::min<size_t>(end - i, 0x1FFFFF)));
        for (; i < end; ++i)
            put(m_folded[i]);
    }
}

int NumericSortKey::compare(const NumericSortKey& a, const NumericSortKey& b)
{
    // The byte strings are comparable only when both keys have one; otherwise both fall back to
    // m_folded, which every key fills.
    if (a.m_asciiDigits && b.m_asciiDigits) {
        const int order = a.m_ordered.compare(b.m_ordered);
        // Reduces a result of any size to -1, 0 or 1, as compareFolded() returns.
        return (order > 0) - (order < 0);
    }
    return compareFolded(a.m_folded, b.m_folded);
}

bool isAlphanumeric(char32_t codePoint)
{
    // Letters, marks and numbers of every kind: a combining accent and "½" both count as
    // alphanumeric.
    const auto mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & mask) != 0;
}

QString percentEncodedPathComponent(const QString& component)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    // ASCII alone: its alphanumerics are A-Z, a-z and 0-9, and every other character is one byte,
    // written into room for the most it can take (three units each), then cut to its length.
    if (std::all_of(component.cbegin(), component.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
        // Left uninitialised because only written units survive the cut. "a b" gets room for 9
        // units, "a%20b" fills 5, and the rest is truncated.
        QString out(component.size() * 3, Qt::Uninitialized);
        char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
        char16_t* written = begin;
        for (const QChar c : component) {
            const char16_t unit = c.unicode();
            if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')
                || unit == u'-' || unit == u'.' || unit == u'_' || unit == u'~') {
                *written++ = unit;
                continue;
            }
            *written++ = u'%';
            *written++ = static_cast<char16_t>(hex[unit >> 4]);
            *written++ = static_cast<char16_t>(hex[unit & 0xF]);
        }
        out.truncate(written - begin);
        return out;
    }
    QString out;
    out.reserve(component.size());
    // Works on whole code points, so a surrogate pair is judged and encoded as one character.
    for (const char32_t c : component.toUcs4()) {
        // QChar::fromUcs4, not QString::fromUcs4: the latter drops U+FEFF as a byte-order mark.
        const auto units = QChar::fromUcs4(c);
        const QStringView scalar = units;
        // Letters beyond ASCII stay readable: "é" is kept, while "€" becomes "%E2%82%AC", one
        // escape for each UTF-8 byte.
        if (isAlphanumeric(c) || c == U'-' || c == U'.' || c == U'_' || c == U'~') {
            out.append(scalar);
            continue;
        }
        const QByteArray bytes = scalar.toUtf8();
        for (const char byte : bytes) {
            const auto value = static_cast<unsigned char>(byte);
            out.append(u'%');
            out.append(QChar::fromLatin1(hex[value >> 4]));
            out.append(QChar::fromLatin1(hex[value & 0xF]));
        }
    }
    return out;
}

QString pathExtension(const QString& name)
{
    // Trailing slashes are dropped so that a folder path works too: "a/b.tar.gz/" leads to
    // "b.tar.gz" and the result "gz".
    QStringView last = name;
    while (last.size() > 1 && last.endsWith(u'/'))
        last.chop(1);
    last = last.mid(last.lastIndexOf(u'/') + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    // No extension without a dot, for a name whose only dot is its first character, such as
    // ".profile", or for one that ends in a dot.
    if (dot <= 0 || dot == last.size() - 1)
        return {};
    return last.mid(dot + 1).toString();
}

const QStringList& isoLanguageCodes()
{
    // Built on the first call; C++ makes this initialisation safe when several threads arrive
    // together, and later calls return the same list.
    static const QStringList codes = [] {
        // ISO 639-2 keeps a bibliographic code beside the terminology code for these 20
        // languages; ICU knows only the terminology form, but file names use both.
        static constexpr const char* bibliographic[] = {
            "alb", "arm", "baq", "bur", "chi", "cze", "dut", "fre", "geo", "ger",
            "gre", "ice", "mac", "mao", "may", "per", "rum", "slo", "tib", "wel",
        };
        QStringList list;
        for (const char* const* code = uloc_getISOLanguages(); code && *code; ++code) {
            list.append(QString::fromLatin1(*code).toLower());
            const char* three = uloc_getISO3Language(*code);
            if (three && *three)
                list.append(QString::fromLatin1(three).toLower());
        }
        for (const char* code : bibliographic)
            list.append(QString::fromLatin1(code));
        // A language without a two-letter code has the same three-letter code in both forms, which
        // would list it twice.
        list.removeDuplicates();
        return list;
    }();
    return codes;
}

} // namespace corvane::platform
