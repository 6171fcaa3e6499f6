#include "maker-framework/VossikAnnouncement.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikXMLReader.h"

#include <QRegularExpression>

#include <algorithm>

namespace vossik {
namespace {

const QString invalidField = QStringLiteral("The announcement feed has an invalid field.");

// The trimmed text of the notice's one child `name`; an optional field may be missing (empty
// text). A repeated field, or one with elements of its own, is refused.
QString field(const VossikXMLNode& notice, const QString& name, bool required)
{
    const VossikXMLNode* found = nullptr;
    for (const VossikXMLNode& child : notice.children) {
        if (child.name != name)
            continue;
        if (found)
            throw VossikError::invalid(invalidField);
        found = &child;
    }
    if (!found) {
        if (required)
            throw VossikError::invalid(invalidField);
        return QString();
    }
    if (!found->children.isEmpty())
        throw VossikError::invalid(invalidField);
    return found->text.trimmed();
}

qint64 identifierOf(const QString& text)
{
    const bool digitsOnly = !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    bool ok = false;
    const qint64 value = digitsOnly ? text.toLongLong(&ok, 10) : 0;
    if (!ok || value <= 0)
        throw VossikError::invalid(QStringLiteral("The announcement identifier is invalid."));
    return value;
}

// The first href target in the message that is a trusted link.
std::optional<QUrl> linkInMessage(const QString& message)
{
    static const QRegularExpression href(QStringLiteral("(?i)href\\s*=\\s*[\"']([^\"']+)[\"']"));
    if (!href.isValid())
        return std::nullopt;
    for (auto matches = href.globalMatch(message); matches.hasNext();) {
        QString target = matches.next().captured(1);
        target.replace(QLatin1String("&amp;"), QLatin1String("&"));
        if (auto link = VossikAnnouncementContent::trustedURL(target))
            return link;
    }
    return std::nullopt;
}

} // namespace

std::optional<VossikAnnouncement> VossikAnnouncementFeed::parse(const QByteArray& data, VossikFeedPolicy policy)
{
    const bool publicApp = policy == VossikFeedPolicy::publicApp;
    const VossikXMLNode root = VossikXMLReader::parse(data, maximumBytes, false,
                                                      publicApp ? QSet<QString>{QStringLiteral("message")} : QSet<QString>{});
    const QString notice = QStringLiteral("latestnotice");
    QList<const VossikXMLNode*> notices;
    if (publicApp && root.name == notice) {
        notices << &root;
    } else {
        for (const VossikXMLNode& child : root.children)
            if (child.name == notice)
                notices << &child;
    }
    if (notices.size() > 1)
        throw VossikError::invalid(QStringLiteral("The announcement feed contains conflicting notices."));
    if (notices.isEmpty())
        return std::nullopt;

    const VossikXMLNode& item = *notices.first();
    VossikAnnouncement announcement;
    announcement.identifier = identifierOf(field(item, QStringLiteral("UUID"), true));
    announcement.messageHTML = field(item, QStringLiteral("message"), true);
    if (announcement.messageHTML.isEmpty())
        throw VossikError::invalid(QStringLiteral("The announcement is empty."));
    const QString title = field(item, QStringLiteral("title"), false);
    announcement.title = publicApp && title.isEmpty() ? QStringLiteral("From Vossik") : VossikAnnouncementContent::title(title);
    announcement.link = VossikAnnouncementContent::trustedURL(field(item, QStringLiteral("url"), false));
    if (!announcement.link)
        announcement.link = linkInMessage(announcement.messageHTML);
    return announcement;
}

} // namespace vossik
