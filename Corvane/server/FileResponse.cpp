#include "Corvane/server/FileResponse.h"

#include "Corvane/common/Error.h"
#include "Corvane/platform/TextServices.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/net/HTTPByteRange.h"
#include "Corvane/server/net/StreamingError.h"

#include <QStringList>

#include <chrono>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

using Time = HTTPFormatting::Time;

const QString plainText = u"text/plain; charset=utf-8"_s;

// The value cut at every ",", each piece trimmed of spaces and tabs, empty pieces dropped.
QStringList elements(const QString& value)
{
    QStringList out;
    for (QStringView piece : QStringView(value).split(u',')) {
        while (!piece.isEmpty() && (piece.front() == u' ' || piece.front() == u'\t'))
            piece = piece.sliced(1);
        while (!piece.isEmpty() && (piece.back() == u' ' || piece.back() == u'\t'))
            piece.chop(1);
        if (!piece.isEmpty())
            out.append(piece.toString());
    }
    return out;
}

Time modificationTime(const ResolvedMedia& media)
{
    return Time(std::chrono::milliseconds(media.modified.toMSecsSinceEpoch()));
}

// The modification time in whole seconds, as "Last-Modified" states it.
Time wholeSeconds(Time time)
{
    return std::chrono::floor<std::chrono::seconds>(time);
}

// RFC 8187 allows only ASCII in an extended parameter value: the path-component encoding
// keeps non-ASCII letters, so their UTF-8 bytes are encoded here as well.
QString dispositionName(const QString& name)
{
    const QString component = platform::percentEncodedPathComponent(name);
    if (component.isEmpty())
        return u"media"_s;
    // Everything ASCII in the component is already safe; its non-ASCII letters are not.
    QString out;
    for (const char byte : component.toUtf8()) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x80)
            out.append(QLatin1Char(byte));
        else
            out.append(u'%' + QString::number(value, 16).toUpper());
    }
    return out;
}

FileResponse smallAnswer(int status, HTTPFormatting::Fields fields, const char* text)
{
    FileResponse response;
    response.status = status;
    response.text = QByteArray(text);
    fields.insert(u"Content-Type"_s, plainText);
    fields.insert(u"Content-Length"_s, QString::number(response.text.size()));
    response.fields = std::move(fields);
    return response;
}

} // namespace

bool FileResponse::matchesNoneMatch(const HTTPRequest& request, const QString& etag)
{
    if (!request.hasHeader(u"if-none-match"_s))
        return false;
    const QStringList tags = elements(request.header(u"if-none-match"_s));
    const QString weak = u"W/"_s + etag;
    return std::any_of(tags.begin(), tags.end(), [&](const QString& tag) { return tag == u"*" || tag == etag || tag == weak; });
}

HTTPFormatting::Fields FileResponse::fileFields(const ResolvedMedia& media, const std::optional<QString>& captionURL)
{
    const QString mime = media.mime();
    HTTPFormatting::Fields fields;
    fields.insert(u"Content-Type"_s, mime);
    fields.insert(u"Accept-Ranges"_s, u"bytes"_s);
    fields.insert(u"ETag"_s, media.etag);
    fields.insert(u"Last-Modified"_s, HTTPFormatting::date(modificationTime(media)));
    fields.insert(u"Cache-Control"_s, u"private, max-age=0, must-revalidate"_s);
    fields.insert(u"transferMode.dlna.org"_s, mime.startsWith(u"image/") ? u"Interactive"_s : u"Streaming"_s);
    fields.insert(u"contentFeatures.dlna.org"_s, UPnP::contentFeatures(mime, true, false));
    fields.insert(u"Content-Disposition"_s, u"inline; filename*=UTF-8''"_s + dispositionName(media.name()));
    if (captionURL)
        fields.insert(u"CaptionInfo.sec"_s, *captionURL);
    return fields;
}

FileResponse FileResponse::decide(const HTTPRequest& request, const ResolvedMedia& media,
                                  const HTTPFormatting::Fields& fields)
{
    const Time modified = wholeSeconds(modificationTime(media));

    // Preconditions: a failed If-Match (or, without it, If-Unmodified-Since) first, then the
    // cache revalidation of If-None-Match (or, without it, If-Modified-Since).
    if (request.hasHeader(u"if-match"_s)) {
        const QStringList tags = elements(request.header(u"if-match"_s));
        const bool passes = std::any_of(tags.begin(), tags.end(),
                                        [&](const QString& tag) { return tag == u"*" || tag == media.etag; });
        if (!passes)
            return smallAnswer(412, fields, changedText);
    } else if (request.hasHeader(u"if-unmodified-since"_s)) {
        const std::optional<Time> since = HTTPFormatting::parseDate(request.header(u"if-unmodified-since"_s));
        if (since && *since < modified)
            return smallAnswer(412, fields, changedText);
    }
    if (request.hasHeader(u"if-none-match"_s)) {
        if (matchesNoneMatch(request, media.etag)) {
            FileResponse response;
            response.status = 304;
            response.fields = fields;
            return response;
        }
    } else if (request.hasHeader(u"if-modified-since"_s)) {
        const std::optional<Time> since = HTTPFormatting::parseDate(request.header(u"if-modified-since"_s));
        if (since && *since >= modified) {
            FileResponse response;
            response.status = 304;
            response.fields = fields;
            return response;
        }
    }

    FileResponse response;
    response.fields = fields;
    response.length = media.size;
    if (request.method == u"GET" && request.hasHeader(u"range"_s)) {
        const QString range = request.header(u"range"_s);
        const bool bytesUnit = range.first(std::min<qsizetype>(6, range.size())).toLower() == u"bytes=";
        const bool current = !request.hasHeader(u"if-range"_s)
                             || HTTPFormatting::ifRangeMatches(request.header(u"if-range"_s), media.etag,
                                                               modificationTime(media));
        if (bytesUnit && current) {
            try {
                const HTTPByteRange cut = HTTPByteRange::parse(range, media.size);
                response.status = 206;
                response.offset = cut.start;
                response.length = cut.length();
                response.fields.insert(u"Content-Range"_s, u"bytes %1-%2/%3"_s.arg(cut.start).arg(cut.end).arg(media.size));
            } catch (const Failure<StreamingError>&) {
                HTTPFormatting::Fields refused = fields;
                refused.insert(u"Content-Range"_s, u"bytes */"_s + QString::number(media.size));
                return smallAnswer(416, std::move(refused), rangeText);
            }
        }
    }
    response.fields.insert(u"Content-Length"_s, QString::number(response.length));
    return response;
}

} // namespace corvane
