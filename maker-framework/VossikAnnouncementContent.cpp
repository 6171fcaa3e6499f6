#include "maker-framework/VossikAnnouncement.h"

#include "maker-framework/Characters.h"
#include "maker-framework/VossikHTTPClient.h"

#include <QStringList>

namespace vossik {
namespace {

const QString defaultTitle = QStringLiteral("Important notice from Vossik Software!");

} // namespace

// Each kind of closing tag is searched for at most once per position it can still be found
// from, so a megabyte of unclosed tags costs linear time.
QString VossikAnnouncementContent::withoutScriptsAndStyles(const QString& html)
{
    struct Kind {
        QLatin1String name;
        QLatin1String closing;
        qsizetype foundAt = -2; // -2: not searched yet; -1: none after the last search's start
    };
    Kind kinds[] = {{QLatin1String("script"), QLatin1String("</script>")}, {QLatin1String("style"), QLatin1String("</style>")}};
    qsizetype nextTagEnd = -2; // the next '>' after a tag name, remembered the same way

    QString result;
    result.reserve(html.size());
    qsizetype copied = 0;
    qsizetype at = html.indexOf(QLatin1Char('<'));
    while (at >= 0) {
        qsizetype end = -1;
        for (Kind& kind : kinds) {
            if (QStringView(html).mid(at + 1, kind.name.size()).compare(kind.name, Qt::CaseInsensitive) != 0)
                continue;
            const qsizetype nameEnd = at + 1 + kind.name.size();
            if (nextTagEnd == -2 || (nextTagEnd >= 0 && nextTagEnd < nameEnd))
                nextTagEnd = html.indexOf(QLatin1Char('>'), nameEnd);
            if (nextTagEnd < 0)
                break; // no '>' anywhere after: no element can start here or later
            const qsizetype contentStart = nextTagEnd + 1;
            // Positions only grow, so "none from an earlier position" stays true.
            if (kind.foundAt == -2 || (kind.foundAt >= 0 && kind.foundAt < contentStart))
                kind.foundAt = html.indexOf(kind.closing, contentStart, Qt::CaseInsensitive);
            if (kind.foundAt >= 0) {
                end = kind.foundAt + kind.closing.size();
                break;
            }
        }
        if (end >= 0) {
            result += QStringView(html).mid(copied, at - copied);
            copied = end;
            at = html.indexOf(QLatin1Char('<'), end);
        } else {
            at = html.indexOf(QLatin1Char('<'), at + 1);
        }
    }
    result += QStringView(html).mid(copied);
    return result;
}

QString VossikAnnouncementContent::tagsReplaced(const QString& text, QStringView replacement)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    qsizetype at = text.indexOf(QLatin1Char('<'));
    while (at >= 0) {
        const qsizetype end = text.indexOf(QLatin1Char('>'), at + 1);
        if (end < 0)
            break;
        result += QStringView(text).mid(copied, at - copied);
        result += replacement;
        copied = end + 1;
        at = text.indexOf(QLatin1Char('<'), copied);
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString VossikAnnouncementContent::decodedEntities(QString text)
{
    // "&amp;" last, so an escaped entity such as "&amp;lt;" ends as the text "&lt;".
    return text.replace(QLatin1String("&nbsp;"), QLatin1String(" "))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&apos;"), QLatin1String("'"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
}

QString VossikAnnouncementContent::title(const QString& html)
{
    const QString folded = decodedEntities(tagsReplaced(withoutScriptsAndStyles(html), u" ")).simplified();
    if (folded.isEmpty())
        return defaultTitle;
    return characters::first(folded, maximumTitleCharacters);
}

QStringList VossikAnnouncementContent::trustedHosts()
{
    const QString host = VossikHTTPClient::serviceHost().toLower();
    QStringList hosts{host};
    if (host.startsWith(QLatin1String("www.")))
        hosts << host.mid(4);
    return hosts;
}

std::optional<QUrl> VossikAnnouncementContent::trustedURL(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || !url.userName().isEmpty()
        || !url.password().isEmpty() || !trustedHosts().contains(url.host().toLower())
        || (url.port() != -1 && url.port() != 443))
        return std::nullopt;
    return url;
}

} // namespace vossik
