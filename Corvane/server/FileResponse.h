#pragma once

#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvane {

// How the media server answers a request for one resolved file (a library file, a prepared
// copy or a subtitle), decided from the request and the file's facts alone: the DLNA-flavoured
// header set, the conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since) and one byte range. Admission and the bytes themselves are the server's.
struct FileResponse {
    static constexpr char changedText[] = "The shared file changed. Reopen it in VLC.";
    static constexpr char rangeText[] = "That byte range is outside this file.";

    int status = 200;               // 200, 206, 304, 412 or 416
    HTTPFormatting::Fields fields;  // the complete fields of the head
    qint64 offset = 0;              // first byte of the body in the file (200 and 206)
    qint64 length = 0;              // body bytes from the file (200 and 206; 0 otherwise)
    QByteArray text;                // the short body of a 412 or 416 answer

    // A 200 or 206 answer whose body comes from the file.
    bool servesFile() const { return status == 200 || status == 206; }

    // The fields every answer about the file starts from: type, ranges, ETag, dates, cache
    // rule, DLNA transfer mode and content features, disposition, and "CaptionInfo.sec" when
    // a caption URL is given.
    static HTTPFormatting::Fields fileFields(const ResolvedMedia& media, const std::optional<QString>& captionURL);

    // The answer to `request` (its method, "range", "if-range" and the four conditional
    // fields) for the file described by `media`, starting from `fields` (fileFields()). A range
    // is honoured only for "GET"; "HEAD" gets the whole-file head.
    static FileResponse decide(const HTTPRequest& request, const ResolvedMedia& media,
                               const HTTPFormatting::Fields& fields);

    // Whether the request's "if-none-match" names the entity tag: "*", the tag itself or its
    // weak form, alone or in a comma-separated list. False without the field.
    static bool matchesNoneMatch(const HTTPRequest& request, const QString& etag);
};

} // namespace corvane
