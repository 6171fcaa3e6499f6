#include "Corvane/server/tests/ContentTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/net/SocketEndpoint.h"

#include "tests/support/MediaFixtures.h"

#include <QXmlStreamReader>

#include <sys/socket.h>

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;

QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 251) % 251);
    return bytes;
}

QString elementText(const QString& xml, const QString& localName)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == localName)
            return reader.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    return {};
}

QByteArray soapRequest(const QString& host, std::uint16_t port, const QString& service, const QString& action,
                       const QByteArray& arguments, const QString& path)
{
    const QString type = service == u"content-directory" ? u"urn:schemas-upnp-org:service:ContentDirectory:1"_s
                                                          : u"urn:schemas-upnp-org:service:ConnectionManager:1"_s;
    const QByteArray body = R"(<?xml version="1.0" encoding="utf-8"?>)"
                            R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
                            "<s:Body><u:" + action.toUtf8() + " xmlns:u=\"" + type.toUtf8() + "\">" + arguments + "</u:"
                            + action.toUtf8() + "></s:Body></s:Envelope>";
    const QString target = path.isEmpty() ? u"/upnp/"_s + service + u"/control"_s : path;
    return requestText(u"POST"_s, target, host, port,
                       "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + type.toUtf8() + "#" + action.toUtf8()
                           + "\"\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n")
           + body;
}

QByteArray browseArguments(const QString& objectID, const QString& flag, const QString& start, const QString& count,
                           const QString& sort)
{
    return ("<ObjectID>" + objectID + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>*</Filter><StartingIndex>"
            + start + "</StartingIndex><RequestedCount>" + count + "</RequestedCount><SortCriteria>" + sort
            + "</SortCriteria>")
        .toUtf8();
}

StalledStream::StalledStream(const QString& host, std::uint16_t port, const QByteArray& request)
{
    const auto endpoint = SocketEndpoint::make(host, port);
    if (!endpoint)
        return;
    m_fd.reset(::socket(endpoint->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int tiny = 4096; // before connect, so the window never grows
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    if (::connect(m_fd.get(), endpoint->address(), endpoint->length()) != 0) {
        m_fd.reset();
        return;
    }
    ::send(m_fd.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL);
}

QByteArray StalledStream::drain(std::chrono::milliseconds timeout)
{
    return exchange(m_fd.get(), {}, timeout);
}

SharedFolderFixture::SharedFolderFixture()
{
    filmBytes = patternBytes(300000);
    film = folder.write(u"Shared/Film One.mp4"_s, filmBytes);
    subtitle = folder.write(u"Shared/Film One.srt"_s, sampleSRT());
    song = folder.write(u"Shared/Song.mp3"_s, patternBytes(5000));
    empty = folder.write(u"Shared/Empty.mp4"_s);
    served.library.add(QUrl::fromLocalFile(folder.filePath(u"Shared"_s)), QString::fromLatin1(sourceID));
    served.library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
}

QString SharedFolderFixture::idOf(const QString& name)
{
    return MediaLibrary::itemID(QString::fromLatin1(sourceID), {name});
}

QString SharedFolderFixture::route(const QString& name)
{
    return MediaLibrary::route(idOf(name), name);
}

Response SharedFolderFixture::head(const QString& path, const QByteArray& extraLines)
{
    return served.send(requestText(u"HEAD"_s, path, host(), served.port(), extraLines));
}

} // namespace corvane::test
