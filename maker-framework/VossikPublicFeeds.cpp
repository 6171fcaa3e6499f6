#include "maker-framework/VossikPublicFeeds.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikUpdateService.h"

#include <QRegularExpression>

namespace vossik {
namespace {

// The blanks a line is trimmed of: tabs and the Unicode space separators, not line breaks.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

VossikPublicNotice::VossikPublicNotice(const VossikAnnouncement& announcement)
    : id(QString::number(announcement.identifier))
    , title(announcement.title)
    , message(VossikPublicFeeds::plainText(announcement.messageHTML))
    , link(announcement.link)
{
}

QUrl VossikPublicFeeds::updateURL(const QString& product, const QString& version, const QString& systemVersion)
{
    return VossikHTTPClient::serviceURL(QStringLiteral("/postback/versioncheck.php"),
                                        VossikUpdateService::query(VossikFeedPolicy::publicApp, product, version, systemVersion));
}

QUrl VossikPublicFeeds::noticeURL(const QString& product, const QString& version, const QString& systemVersion, bool appStore)
{
    return VossikHTTPClient::serviceURL(QStringLiteral("/postback/checkannouncements.php"),
                                        {{QStringLiteral("productsku"), product},
                                         {QStringLiteral("shortversion"), version},
                                         {QStringLiteral("osname"), QStringLiteral("Linux")},
                                         {QStringLiteral("osversion"), systemVersion},
                                         {QStringLiteral("activity"), QStringLiteral("0")},
                                         {QStringLiteral("appstore"), appStore ? QStringLiteral("True") : QStringLiteral("False")},
                                         {QStringLiteral("setapp"), QStringLiteral("False")}});
}

std::optional<QUrl> VossikPublicFeeds::trustedWebsiteURL(const QString& text)
{
    return VossikAnnouncementContent::trustedURL(text);
}

VossikUpdate VossikPublicFeeds::parseUpdate(const QByteArray& data, const QString& family)
{
    return VossikUpdateService::parse(data, family, VossikFeedPolicy::publicApp);
}

std::optional<VossikPublicNotice> VossikPublicFeeds::parseNotice(const QByteArray& data)
{
    const auto announcement = VossikAnnouncementService::parse(data, VossikFeedPolicy::publicApp);
    if (!announcement)
        return std::nullopt;
    return VossikPublicNotice(*announcement);
}

bool VossikPublicFeeds::isNewer(const QString& a, const QString& b)
{
    const auto order = compare(VossikFeedPolicy::publicApp, a, b);
    return order && *order == std::strong_ordering::greater;
}

QString VossikPublicFeeds::plainText(const QString& html)
{
    // Each line-break tag can only be matched from its own '<', and the white space it may
    // hold is scanned once, so this pattern stays linear.
    static const QRegularExpression breaks(QStringLiteral("(?i)<br\\s*/?>|</(?:p|div|tr|li|h[1-6])>"));
    QString text = VossikAnnouncementContent::withoutScriptsAndStyles(html);
    text.replace(breaks, QStringLiteral("\n"));
    text = VossikAnnouncementContent::decodedEntities(VossikAnnouncementContent::tagsReplaced(text, {}));
    QString result;
    result.reserve(text.size());
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        QStringView line = QStringView(text).mid(start, end - start);
        while (!line.isEmpty() && isBlank(line.front()))
            line = line.mid(1);
        while (!line.isEmpty() && isBlank(line.back()))
            line.chop(1);
        if (!line.isEmpty()) {
            if (!result.isEmpty())
                result += QLatin1Char('\n');
            result += line;
        }
        start = end + 1;
    }
    return result.trimmed();
}

} // namespace vossik
