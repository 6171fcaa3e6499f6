#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace vossik {

// The two variants of the maker's feeds: the older desktop one and the public-application one.
enum class VossikFeedPolicy { legacyDesktop, publicApp };

// One announcement of the maker's feed.
struct VossikAnnouncement {
    qint64 identifier = 0;       // always greater than 0
    QString title;               // one line, plain text
    QString messageHTML;         // an HTML fragment, trimmed
    std::optional<QUrl> link;    // a trusted link, when the feed has one

    friend bool operator==(const VossikAnnouncement&, const VossikAnnouncement&) = default;
};

// The user's answer to an announcement.
enum class VossikAnnouncementDismissal { done, remindLater, ignore };

// Title and link rules of announcements, also used by the framework's other feeds.
class VossikAnnouncementContent {
public:
    VossikAnnouncementContent() = delete;

    static constexpr int maximumTitleCharacters = 200;

    // An HTML fragment as one plain line: script and style elements dropped, tags turned
    // into spaces, seven entities decoded, white space folded, cut to 200 characters; the
    // default title when nothing is left. Linear in the fragment's length.
    static QString title(const QString& html);
    // The seven entities the title decodes, in their order ("&amp;" last).
    static QString decodedEntities(QString text);
    // Every script or style element with its content removed, as the pattern
    // "(?is)<(script|style)[^>]*>.*?</\1>" would, in linear time.
    static QString withoutScriptsAndStyles(const QString& html);
    // Every "<...>" replaced by `replacement`; a '<' without a later '>' stays as it is.
    // Linear, where the pattern "<[^>]*>" is quadratic on unclosed tags.
    static QString tagsReplaced(const QString& text, QStringView replacement);
    // The link when it is https to the maker's own site (its web host or the bare domain),
    // on port 443, without user name or password; otherwise none.
    static std::optional<QUrl> trustedURL(const QString& text);
    // The two host names trustedURL() accepts.
    static QStringList trustedHosts();
};

// The maker's announcement feed: XML whose "latestnotice" element (at most one) carries
// "UUID", "message" and the optional "title" and "url".
class VossikAnnouncementFeed {
public:
    VossikAnnouncementFeed() = delete;

    static constexpr qint64 maximumBytes = 1'048'576;

    // The announcement of the feed, or none when it has no notice. Throws VossikError::invalid
    // for a feed the XML reader refuses, two notices, a missing, repeated or nested field, an
    // identifier that is not a positive 64-bit decimal number, or an empty message.
    static std::optional<VossikAnnouncement> parse(const QByteArray& data, VossikFeedPolicy policy);
};

} // namespace vossik
