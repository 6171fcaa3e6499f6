#include "Corvane/library/MediaSidecarNames.h"

#include "Corvane/platform/TextServices.h"

#include <algorithm>
#include <array>

namespace corvane::MediaSidecarNames {
namespace {

// A name longer than this, or with more tokens, carries no usable title.
constexpr qsizetype maximumStemBytes = 4096;
constexpr qsizetype maximumTokens = 128;
// Title keys drop leading words only within the first eight, so a name gives at most seven keys.
constexpr qsizetype keyWordWindow = 8;

QSet<QString> wordSet(std::initializer_list<const char*> words)
{
    QSet<QString> set;
    set.reserve(static_cast<qsizetype>(words.size()));
    for (const char* word : words)
        set.insert(QString::fromLatin1(word));
    return set;
}

// Words that start a release part when they follow a year directly ("Film.2010.WEB-DL").
constexpr std::array<const char*, 3> releasePrefixes = {"web", "blu", "rm"};

struct ArtworkWord {
    const char* word;
    bool primary;
};

// Index order is rank order within a group: a poster beats a cover, a thumb beats a fanart.
constexpr std::array<ArtworkWord, 12> artworkWords = {{
    {"poster", true}, {"cover", true}, {"folder", true}, {"movie", true}, {"default", true},
    {"thumb", false}, {"thumbnail", false}, {"landscape", false}, {"fanart", false},
    {"backdrop", false}, {"background", false}, {"banner", false},
}};

// Images that belong to a movie but are never its picture (logos, disc art, screenshots).
constexpr std::array<const char*, 10> excludedArtworkWords = {
    "logo", "clearlogo", "clearart", "disc", "discart", "cdart", "screens", "screenshot", "screenshots", "contactsheet",
};

constexpr std::array<char16_t, 4> artworkSeparators = {u'-', u'.', u'_', u' '};

// "film-poster", "film.disc", "film screenshots": the word after one artwork separator.
bool endsWithSeparatedWord(const QString& s, QLatin1String word)
{
    if (s.size() <= word.size() || !s.endsWith(word))
        return false;
    const QChar before = s.at(s.size() - word.size() - 1);
    return std::find(artworkSeparators.begin(), artworkSeparators.end(), before.unicode()) != artworkSeparators.end();
}

struct Title {
    QStringList words;
    QString year; // empty when the name carries none

    QStringList keys() const
    {
        QStringList out;
        if (words.isEmpty())
            return out;
        out.append(words.join(u' ') + u'|' + year);
        if (year.isEmpty() || words.size() < 3)
            return out;
        const qsizetype last = std::min(words.size(), keyWordWindow) - 2;
        for (qsizetype dropped = 1; dropped <= last; ++dropped)
            out.append(words.mid(dropped).join(u' ') + u'|' + year);
        return out;
    }
};

// Splits folded text at every character that is not a Unicode letter, mark or number.
QStringList tokens(const QString& text)
{
    QStringList out;
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (platform::isAlphanumeric(c)) {
            if (start < 0)
                start = i;
        } else if (start >= 0) {
            out.append(text.mid(start, i - start));
            start = -1;
        }
        i += width;
    }
    if (start >= 0)
        out.append(text.mid(start));
    return out;
}

// Folding as the platform does it; plain ASCII names (most of them) only need lower case,
// which is what folding gives them.
QString folded(const QString& text)
{
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    return ascii ? text.toLower() : platform::foldCaseAndDiacritics(text);
}

bool isYear(const QString& token)
{
    if (token.size() != 4)
        return false;
    int value = 0;
    for (const QChar c : token) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value >= 1800 && value <= 2199;
}

bool isReleasePrefix(const QString& token)
{
    return std::any_of(releasePrefixes.begin(), releasePrefixes.end(),
                       [&](const char* prefix) { return token == QLatin1String(prefix); });
}

Title title(const QStringList& words)
{
    // The last year candidate wins ("Blade.Runner.2049.2017"); the first word is never a year
    // ("1917 (2019)", "2012").
    qsizetype year = -1;
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (isYear(words[i]))
            year = i;
    }
    if (year >= 0) {
        const QStringList tail = words.mid(year + 1);
        const bool accepted = tail.isEmpty() || releaseMarkers().contains(tail.first()) || isReleasePrefix(tail.first())
            || std::all_of(tail.begin(), tail.end(), [](const QString& token) {
                   return captionFlags().contains(token) || languageCodes().contains(token);
               });
        if (accepted)
            return {words.first(year), words[year]};
        return {words, {}};
    }
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& token = words[i];
        const QString next = i + 1 < words.size() ? words[i + 1] : QString();
        if (releaseMarkers().contains(token) || (token == u"web" && (next == u"dl" || next == u"rip"))
            || (token == u"blu" && next == u"ray"))
            return {words.first(i), {}};
    }
    return {words, {}};
}

int compareCodePoints(const QString& a, const QString& b)
{
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()))
        return -1;
    return x == y ? 0 : 1;
}

struct RankedImage {
    QString name;
    int rank;
};

} // namespace

QString stem(const QString& name)
{
    const QString extension = platform::pathExtension(name);
    return extension.isEmpty() ? name : name.chopped(extension.size() + 1);
}

const QSet<QString>& imageExtensions()
{
    static const QSet<QString> set = wordSet({"jpg", "jpeg", "png", "webp", "gif", "bmp", "tif", "tiff", "heic", "heif", "avif"});
    return set;
}

const QSet<QString>& releaseMarkers()
{
    static const QSet<QString> set = wordSet({
        "bluray", "bdrip", "brrip", "bdremux", "webrip", "webdl", "hdrip", "dvdrip", "hdtv", "x264", "h264",
        "x265", "h265", "hevc", "avc", "aac", "ac3", "eac3", "ddp", "dts", "truehd", "remastered", "remaster",
        "repack", "proper", "2160p", "1080p", "1080i", "720p", "576p", "480p",
    });
    return set;
}

const QSet<QString>& captionFlags()
{
    static const QSet<QString> set = wordSet({"forced", "foreign", "sdh", "cc", "hi", "default"});
    return set;
}

const QSet<QString>& languageCodes()
{
    static const QSet<QString> set = [] {
        const QStringList& codes = platform::isoLanguageCodes();
        return QSet<QString>(codes.begin(), codes.end());
    }();
    return set;
}

QStringList titleKeys(const QString& stem)
{
    if (stem.size() > maximumStemBytes || stem.toUtf8().size() > maximumStemBytes)
        return {};
    QString text = folded(stem);
    text.remove(u'\'');
    text.remove(u'\u2019');
    const QStringList words = tokens(text);
    if (words.isEmpty() || words.size() > maximumTokens)
        return {};
    return title(words).keys();
}

TitleIndex movieTitleIndex(const QStringList& movies)
{
    TitleIndex index;
    for (const QString& movie : movies) {
        for (const QString& key : titleKeys(stem(movie)))
            index[key].append(movie);
    }
    return index;
}

std::optional<QString> movie(const QString& stem, const TitleIndex& index)
{
    for (const QString& key : titleKeys(stem)) {
        const auto found = index.constFind(key);
        if (found == index.constEnd())
            continue;
        // An ambiguous key ends the search: a later, shorter key is even less certain.
        if (found->size() == 1)
            return *found->constBegin();
        return std::nullopt;
    }
    return std::nullopt;
}

QHash<QString, QStringList> artworkAssignments(const QStringList& images, const QStringList& movies, const TitleIndex* titles)
{
    if (images.isEmpty())
        return {};
    QHash<QString, QStringList> moviesByStem;
    for (const QString& movie : movies)
        moviesByStem[stem(movie).toLower()].append(movie);
    // Most images are named after a movie's stem; the title index is built only when one is not.
    std::optional<TitleIndex> ownTitles;
    const auto titleIndex = [&]() -> const TitleIndex& {
        if (titles)
            return *titles;
        if (!ownTitles)
            ownTitles = movieTitleIndex(movies);
        return *ownTitles;
    };

    QHash<QString, QList<RankedImage>> ranked;
    for (const QString& image : images) {
        const QString s = stem(image).toLower();

        const bool excluded = std::any_of(excludedArtworkWords.begin(), excludedArtworkWords.end(), [&](const char* word) {
            return s == QLatin1String(word) || endsWithSeparatedWord(s, QLatin1String(word));
        });
        if (excluded)
            continue;

        // A bare "poster.jpg" names the folder's movie only when there is exactly one.
        const auto bare = std::find_if(artworkWords.begin(), artworkWords.end(),
                                       [&](const ArtworkWord& word) { return s == QLatin1String(word.word); });
        if (bare != artworkWords.end()) {
            if (movies.size() == 1) {
                const int i = static_cast<int>(bare - artworkWords.begin());
                ranked[movies.first()].append({image, (bare->primary ? 200 : 1200) + i});
            }
            continue;
        }

        QString titlePart = s;
        std::optional<int> suffix;
        for (int i = 0; i < static_cast<int>(artworkWords.size()); ++i) {
            const QLatin1String word(artworkWords[static_cast<size_t>(i)].word);
            if (endsWithSeparatedWord(s, word)) {
                titlePart = s.chopped(word.size() + 1).trimmed();
                suffix = i;
                break;
            }
        }

        QString chosen;
        int base = 0;
        const auto group = moviesByStem.constFind(titlePart);
        if (group != moviesByStem.constEnd()) {
            if (group->size() != 1)
                continue;
            chosen = group->first();
        } else {
            const std::optional<QString> found = movie(titlePart, titleIndex());
            if (!found)
                continue;
            chosen = *found;
            base = 100;
        }

        int rank = base + 5;
        if (suffix)
            rank = base + (artworkWords[static_cast<size_t>(*suffix)].primary ? 0 : 1000) + *suffix;
        ranked[chosen].append({image, rank});
    }

    QHash<QString, QStringList> out;
    for (auto it = ranked.begin(); it != ranked.end(); ++it) {
        QList<RankedImage>& list = it.value();
        std::sort(list.begin(), list.end(), [](const RankedImage& a, const RankedImage& b) {
            if (a.rank != b.rank)
                return a.rank < b.rank;
            const int byName = platform::compareNumericCaseInsensitive(a.name, b.name);
            if (byName != 0)
                return byName < 0;
            return compareCodePoints(a.name, b.name) < 0;
        });
        QStringList names;
        names.reserve(list.size());
        for (const RankedImage& image : list)
            names.append(image.name);
        out.insert(it.key(), names);
    }
    return out;
}

} // namespace corvane::MediaSidecarNames
