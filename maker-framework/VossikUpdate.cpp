/*
 * Reads dotted version texts into numbers, orders two of them, and uses that order to tell whether
 * a release fits the running system. versionComponents() picks the lenient or the strict reader,
 * and compare() sends both texts through it under one policy. A text that cannot be read gives
 * none, which callers must handle apart from "equal".
 */
#include "maker-framework/VossikUpdate.h"

#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/VossikSystemInfo.h"

#include <limits>

namespace vossik {
namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// ASCII digits as a non-negative 64-bit number; none beyond its range.
std::optional<qint64> digitsValue(QStringView digits)
{
    qint64 value = 0;
    for (const QChar c : digits) {
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, so the value never overflows. At 922337203685477580 a next
        // digit 7 still fits, while 8 lowers the bound to 922337203685477579 and gives none.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<QList<qint64>> strictComponents(const QString& text)
{
    const QList<QStringView> pieces = QStringView(text).split(u'.');
    if (pieces.size() < 1 || pieces.size() > 4 || text.size() > 40)
        return std::nullopt;
    QList<qint64> numbers;
    for (const QStringView piece : pieces) {
        // digitsValue() does not check its characters, so this must come first. It also refuses
        // the empty text, which splits into one empty piece.
        if (piece.isEmpty() || !std::all_of(piece.begin(), piece.end(), isDigit))
            return std::nullopt;
        const auto value = digitsValue(piece);
        if (!value)
            return std::nullopt;
        numbers << *value;
    }
    return numbers;
}

} // namespace

std::optional<QList<qint64>> VossikVersion::components(const QString& text)
{
    const QList<QStringView> pieces = QStringView(text).split(u'.');
    if (pieces.size() < 1 || pieces.size() > 8)
        return std::nullopt;
    QList<qint64> numbers;
    // Pieces four to eight only count towards the limit and are not read: "1.2.3.beta" gives 1, 2,
    // 3. Each piece that is read must begin with a digit, so "1.b2" gives none.
    for (const QStringView piece : pieces.mid(0, 3)) {
        qsizetype run = 0;
        while (run < piece.size() && isDigit(piece[run]))
            ++run;
        if (run == 0)
            return std::nullopt;
        const auto value = digitsValue(piece.left(run));
        if (!value || *value > 1'000'000)
            return std::nullopt;
        numbers << *value;
    }
    while (numbers.size() < 3)
        numbers << 0;
    return numbers;
}

std::optional<QList<qint64>> versionComponents(VossikFeedPolicy policy, const QString& text)
{
    return policy == VossikFeedPolicy::legacyDesktop ? VossikVersion::components(text) : strictComponents(text);
}

std::optional<std::strong_ordering> compare(VossikFeedPolicy policy, const QString& a, const QString& b)
{
    const auto left = versionComponents(policy, a);
    const auto right = versionComponents(policy, b);
    if (!left || !right)
        return std::nullopt;
    for (qsizetype i = 0; i < std::max(left->size(), right->size()); ++i) {
        const qint64 l = left->value(i, 0);
        const qint64 r = right->value(i, 0);
        if (l != r)
            return l <=> r;
    }
    return std::strong_ordering::equal;
}

bool VossikUpdate::systemRequirementsMet() const
{
    return systemRequirementsMet(VossikSystemInfo::operatingSystemVersion());
}

bool VossikUpdate::systemRequirementsMet(const QString& runningVersion) const
{
    if (minimumSystemVersion.isEmpty())
        return true;
    const auto order = compare(comparisonPolicy, runningVersion, minimumSystemVersion);
    return order && *order != std::strong_ordering::less;
}

QString VossikUpdate::notes() const
{
    return VossikPublicFeeds::plainText(releaseNotesHTML);
}

} // namespace vossik
