#include "Corvane/library/SubtitleNames.h"

#include "Corvane/library/MediaSidecarNames.h"
#include "Corvane/platform/TextServices.h"

#include <QStringList>

#include <algorithm>

namespace corvane::SubtitleNames {
namespace {

// A name carries at most this many "."-separated pieces after the movie's stem.
constexpr qsizetype maximumSuffixPieces = 4;

bool isLowerAsciiLetter(QChar c) { return c >= u'a' && c <= u'z'; }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The form of a language tag: "en", "eng", "pt-br", "zh-hant-tw". The ISO list is not
// consulted: any two- or three-letter lower-case word passes.
bool validLanguage(const QString& text)
{
    const QStringList pieces = text.split(u'-');
    if (pieces.size() > 3)
        return false;
    const QString& language = pieces.first();
    if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), isLowerAsciiLetter))
        return false;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        if (piece.size() < 2 || piece.size() > 8
            || !std::all_of(piece.begin(), piece.end(), [](QChar c) { return isLowerAsciiLetter(c) || isAsciiDigit(c); }))
            return false;
    }
    return true;
}

// The caption flags that may follow a movie's stem; "hi" is a flag only after a language
// ("Film.en.hi.srt"), on its own it is Hindi ("Film.hi.srt").
bool isSkippedFlag(const QString& piece)
{
    return piece == u"forced" || piece == u"foreign" || piece == u"sdh" || piece == u"cc" || piece == u"default";
}

} // namespace

const QHash<QString, QString>& mimeTypes()
{
    static const QHash<QString, QString> types = {
        {QStringLiteral("srt"), QStringLiteral("application/x-subrip")},
        {QStringLiteral("vtt"), QStringLiteral("text/vtt")},
    };
    return types;
}

bool isSubtitle(const QString& name)
{
    return mimeTypes().contains(platform::pathExtension(name).toLower());
}

Match match(const QString& subtitle, const QString& movie)
{
    const QString m = MediaSidecarNames::stem(movie).toLower();
    const QString s = MediaSidecarNames::stem(subtitle).toLower();
    if (s == m)
        return {true, std::nullopt};
    if (s.size() <= m.size() || !s.startsWith(m) || s.at(m.size()) != u'.')
        return {};

    const QStringList pieces = s.mid(m.size() + 1).split(u'.');
    if (pieces.size() > maximumSuffixPieces)
        return {};
    std::optional<QString> language;
    for (const QString& piece : pieces) {
        if (isSkippedFlag(piece))
            continue;
        if (language) {
            if (piece == u"hi")
                continue;
            return {};
        }
        if (!validLanguage(piece))
            return {};
        language = piece;
    }
    return {true, language};
}

} // namespace corvane::SubtitleNames
