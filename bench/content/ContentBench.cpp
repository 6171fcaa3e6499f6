// Corvane's media server side by side with minidlna, on the same files, from the TV host of a
// two-host network rig: streaming throughput of one client and of 16 concurrent clients, and
// ContentDirectory Browse of a 1,000-item and a 10,000-item folder (the first page of 50 items,
// and the whole folder in pages of 5,000 as VLC asks for it, browsed again while unchanged); and
// cvlc, as a user in the TV host, opening the 10,000-item folder through its UPnP discovery, from
// the open to the last item in its playlist. The first Browse of the 10,000-item folder by a
// Corvane that has never listed it (a new library and server each time: the first page of 50, and
// the whole folder in pages of 5,000) is set beside minidlna's Browse of the same container in the
// same runs, and beside the bare listing of the folder (scandir and a status of every entry). minidlna (Debian's package) runs inside the rig on
// its own port with its own configuration and database folder. Needs root.
// Browse is timed to the answer read (the bench parsing the DIDL-Lite as a TV would) and to its
// last byte (the server's part alone); for the never-listed folder both servers' parts and the
// sizes of their answers are printed too (reading a larger answer takes the TV longer). Prints
// figures and ratios; never fails on a number.
//
//   bench_content [--stream-mib N] [--previews] [--corvane-only] [--first-browse-only] [--keep]
//                 [--scratch DIR [--prepare-only]]
//
// --scratch keeps the files and minidlna's database in DIR between runs: a run finds them
// there and minidlna starts from its database instead of indexing again (which takes minutes
// on a loaded machine); --prepare-only makes them, waits for minidlna's index and ends, so
// that the timed run that follows need not hold the bench cores while minidlna indexes.
//
// --first-browse-only measures the first Browse of the never-listed folder alone (beside
// minidlna's unless --corvane-only).
//
// --previews installs the preview service as the application does, so Browse answers carry
// album-art URLs (minidlna's carry them only for files with art).

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigVlc.h"

#include "bench/BenchTiming.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdio>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t corvanePort = 8765;
constexpr std::uint16_t minidlnaPort = 8200;
constexpr std::uint16_t freshPort = 8766; // each new Corvane that has listed nothing yet
constexpr int concurrentClients = 16;

struct Endpoint {
    QString name;
    QString host;
    std::uint16_t port = 0;
    QString controlPath;
};

struct Reply {
    int status = 0;
    QByteArray body;
};

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// One request on a new connection, read to the end.
Reply exchange(const Endpoint& to, const QByteArray& request)
{
    const UniqueFd fd = connectTo(to.host, to.port);
    Reply reply;
    if (!fd || !sendAll(fd.get(), request))
        return reply;
    QByteArray raw;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        raw.append(buffer, got);
    }
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    reply.status = raw.mid(9, 3).toInt();
    reply.body = raw.mid(end + 4);
    return reply;
}

// Downloads a path and drops the bytes; returns how many body bytes came.
qint64 download(const Endpoint& from, const QString& path)
{
    const UniqueFd fd = connectTo(from.host, from.port);
    if (!fd)
        return -1;
    const QByteArray request = "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + from.host.toUtf8() + ':'
                               + QByteArray::number(from.port) + "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd.get(), request))
        return -1;
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    qint64 headEnd = -1;
    QByteArray head;
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        if (headEnd < 0) {
            head.append(buffer.data(), got);
            headEnd = head.indexOf("\r\n\r\n");
            if (headEnd >= 0)
                total = head.size() - (headEnd + 4);
            continue;
        }
        total += got;
    }
    return total;
}

struct Page {
    QString didl;
    int returned = 0;
    int total = 0;
    double answered = 0; // ms from the request's start to the answer's last byte
    qint64 bytes = 0;    // the answer's body
};

Page browse(const Endpoint& at, const QString& objectID, int start, int count)
{
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
                            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>"
                            + objectID.toUtf8() + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                            "<StartingIndex>" + QByteArray::number(start) + "</StartingIndex><RequestedCount>"
                            + QByteArray::number(count) + "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    const QByteArray request = "POST " + at.controlPath.toUtf8() + " HTTP/1.1\r\nHost: " + at.host.toUtf8() + ':'
                               + QByteArray::number(at.port)
                               + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                                 "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nConnection: close\r\nContent-Length: "
                               + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const auto sent = bench::Clock::now();
    const Reply reply = exchange(at, request);
    Page page;
    page.answered = bench::millisecondsSince(sent);
    page.bytes = reply.body.size();
    QXmlStreamReader reader(reply.body);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == u"Result")
            page.didl = reader.readElementText();
        else if (reader.name() == u"NumberReturned")
            page.returned = reader.readElementText().toInt();
        else if (reader.name() == u"TotalMatches")
            page.total = reader.readElementText().toInt();
    }
    return page;
}

struct Entry {
    QString id;
    QString title;
    QString resource;
};

// The containers or items of a DIDL-Lite text.
QList<Entry> entries(const QString& didl, bool containers)
{
    QList<Entry> out;
    QXmlStreamReader reader(didl);
    Entry current;
    bool inside = false;
    const QString element = containers ? u"container"_s : u"item"_s;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && reader.name() == element) {
            current = Entry{reader.attributes().value(u"id"_s).toString(), {}, {}};
            inside = true;
        } else if (inside && token == QXmlStreamReader::StartElement && reader.name() == u"title") {
            current.title = reader.readElementText();
        } else if (inside && token == QXmlStreamReader::StartElement && reader.name() == u"res") {
            current.resource = reader.readElementText();
        } else if (token == QXmlStreamReader::EndElement && reader.name() == element) {
            out.append(current);
            inside = false;
        }
    }
    return out;
}

std::optional<Entry> findByTitle(const QList<Entry>& list, const QString& title)
{
    for (const Entry& entry : list) {
        if (entry.title == title)
            return entry;
    }
    return std::nullopt;
}

// The whole folder, in pages of 5,000 as VLC browses: the number of items seen, the time the
// server took to answer (the pages' answered times together, without the reading of each
// answer between them) and the answers' bytes.
struct Whole {
    int seen = 0;
    double answered = 0;
    qint64 bytes = 0;
};
Whole browseWhole(const Endpoint& at, const QString& id)
{
    Whole whole;
    for (;;) {
        const Page page = browse(at, id, whole.seen, 5000);
        whole.seen += page.returned;
        whole.answered += page.answered;
        whole.bytes += page.bytes;
        if (page.returned == 0 || whole.seen >= page.total)
            return whole;
    }
}

// One server as the bench sees it: where to ask, what to stream, which folders to browse.
struct Subject {
    Endpoint endpoint;
    QString streamPath;
    QString folders[2]; // 1,000 and 10,000 items
};

struct Figures {
    double single = 0;      // MiB/s
    double concurrent = 0;  // MiB/s, all clients together
    double firstPage[2]{};  // ms, 1,000 and 10,000 items, to the answer read
    double wholeFolder[2]{};
    double firstPageAnswered[2]{}; // ms, to the answer's last byte
    double wholeAnswered[2]{};
    qint64 wholeBytes[2]{};
};

// Measures every subject, taking turns run by run so that a busy machine slows them alike.
QList<Figures> measure(const NetRig& rig, const QList<Subject>& subjects, qint64 streamBytes)
{
    const auto inTV = [&](auto function) { return rig.inside(NetHost::tv, function); };
    const qsizetype n = subjects.size();
    std::vector<std::vector<double>> singles(n), aggregates(n), pages[2] = {std::vector<std::vector<double>>(n),
                                                                             std::vector<std::vector<double>>(n)};
    std::vector<std::vector<double>> wholes[2] = {std::vector<std::vector<double>>(n), std::vector<std::vector<double>>(n)};
    std::vector<std::vector<double>> pagesAnswered[2] = {std::vector<std::vector<double>>(n),
                                                         std::vector<std::vector<double>>(n)};
    std::vector<std::vector<double>> wholesAnswered[2] = {std::vector<std::vector<double>>(n),
                                                          std::vector<std::vector<double>>(n)};
    std::vector<qint64> bytes[2] = {std::vector<qint64>(n), std::vector<qint64>(n)};
    const auto complain = [&](const Subject& subject, const char* what, qint64 got, qint64 wanted) {
        if (got != wanted)
            std::printf("  %s: %s gave %lld of %lld\n", qPrintable(subject.endpoint.name), what, (long long)got,
                        (long long)wanted);
    };

    for (const Subject& subject : subjects) // warm the page cache and both servers
        inTV([&] { return download(subject.endpoint, subject.streamPath); });
    for (int run = 0; run < 5; ++run) {
        for (qsizetype s = 0; s < n; ++s) {
            const Subject& subject = subjects[s];
            const auto start = bench::Clock::now();
            const qint64 got = inTV([&] { return download(subject.endpoint, subject.streamPath); });
            singles[s].push_back(double(got) / (1 << 20) / (bench::millisecondsSince(start) / 1000));
            complain(subject, "a download", got, streamBytes);
        }
    }
    for (int run = 0; run < 3; ++run) {
        for (qsizetype s = 0; s < n; ++s) {
            const Subject& subject = subjects[s];
            std::vector<std::future<qint64>> clients;
            const auto start = bench::Clock::now();
            for (int i = 0; i < concurrentClients; ++i)
                clients.push_back(rig.startInside(NetHost::tv, [&] { return download(subject.endpoint, subject.streamPath); }));
            qint64 total = 0;
            for (auto& client : clients) {
                const qint64 got = client.get();
                complain(subject, "a concurrent download", got, streamBytes);
                total += std::max<qint64>(got, 0);
            }
            aggregates[s].push_back(double(total) / (1 << 20) / (bench::millisecondsSince(start) / 1000));
        }
    }
    for (int f = 0; f < 2; ++f) {
        for (const Subject& subject : subjects)
            inTV([&] { return browse(subject.endpoint, subject.folders[f], 0, 50).returned; });
        for (int run = 0; run < 20; ++run) {
            for (qsizetype s = 0; s < n; ++s) {
                const auto start = bench::Clock::now();
                const Page got = inTV([&] { return browse(subjects[s].endpoint, subjects[s].folders[f], 0, 50); });
                pages[f][s].push_back(bench::millisecondsSince(start));
                pagesAnswered[f][s].push_back(got.answered);
                complain(subjects[s], "a first page", got.returned, 50);
            }
        }
        for (int run = 0; run < 5; ++run) {
            for (qsizetype s = 0; s < n; ++s) {
                const auto start = bench::Clock::now();
                const Whole whole = inTV([&] { return browseWhole(subjects[s].endpoint, subjects[s].folders[f]); });
                wholes[f][s].push_back(bench::millisecondsSince(start));
                wholesAnswered[f][s].push_back(whole.answered);
                bytes[f][s] = whole.bytes;
                complain(subjects[s], "a whole folder", whole.seen, f == 0 ? 1000 : 10000);
            }
        }
    }

    QList<Figures> out;
    for (qsizetype s = 0; s < n; ++s) {
        Figures figures;
        figures.single = bench::summarize(singles[s]).median;
        figures.concurrent = bench::summarize(aggregates[s]).median;
        for (int f = 0; f < 2; ++f) {
            figures.firstPage[f] = bench::summarize(pages[f][s]).median;
            figures.wholeFolder[f] = bench::summarize(wholes[f][s]).median;
            figures.firstPageAnswered[f] = bench::summarize(pagesAnswered[f][s]).median;
            figures.wholeAnswered[f] = bench::summarize(wholesAnswered[f][s]).median;
            figures.wholeBytes[f] = bytes[f][s];
        }
        out.append(figures);
    }
    return out;
}

// A playlist node: the column of its id (deeper nodes have later columns) and the id. VLC marks
// the item playing with a "*" before its id.
struct PlaylistNode {
    qsizetype column = -1;
    QString id;
    qsizetype line = -1;
};

std::optional<PlaylistNode> findNode(const QStringList& lines, const QString& title)
{
    const QRegularExpression pattern(u"^[|\\s*]*?(\\d+) - "_s + QRegularExpression::escape(title) + u"( \\(.*| \\[.*)?\\s*$"_s);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = pattern.match(lines[i]);
        if (match.hasMatch())
            return PlaylistNode{match.capturedStart(1), match.captured(1), i};
    }
    return std::nullopt;
}

// The nodes listed below a node.
int childrenOf(const QStringList& lines, const PlaylistNode& node)
{
    static const QRegularExpression idColumn(u"^[|\\s*]*?(\\d+) - "_s);
    int count = 0;
    for (qsizetype i = node.line + 1; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = idColumn.match(lines[i]);
        if (!match.hasMatch() || match.capturedStart(1) <= node.column)
            break;
        ++count;
    }
    return count;
}

// cvlc as a user in the TV host, through its UPnP discovery: opens the containers of `path`
// from the server down, then the folder at its end, and returns the time from opening the
// folder to VLC's playlist holding all `items` of it (ms; negative when it never did).
double vlcListing(const NetRig& rig, const QString& serverName, const QStringList& path, int items)
{
    // Each container opened is played, which lists its children; without play-and-stop VLC
    // goes on to play the first child, opening the next folder (and then its videos one by
    // one) while the bench opens the one it wants.
    RigVlcConsole vlc(rig, NetHost::tv, {}, {u"--play-and-stop"_s});
    double took = -1;
    const auto waitFor = [&](const QString& title, int seconds) -> std::optional<PlaylistNode> {
        const auto start = bench::Clock::now();
        QString last;
        while (bench::millisecondsSince(start) < seconds * 1000.0) {
            last = vlc.playlist();
            if (const auto node = findNode(last.split(u'\n'), title))
                return node;
            std::this_thread::sleep_for(200ms);
        }
        std::printf("  VLC never listed \"%s\"; its playlist began:\n%s\n", qPrintable(title), qPrintable(last.left(1500)));
        return std::nullopt;
    };
    std::optional<PlaylistNode> node = waitFor(serverName, 90);
    for (qsizetype i = 0; node && i < path.size(); ++i) {
        vlc.ask("goto " + node->id.toUtf8(), 0ms);
        node = waitFor(path[i], 60);
    }
    if (node) {
        const auto start = bench::Clock::now();
        vlc.ask("goto " + node->id.toUtf8(), 0ms);
        QStringList lines;
        while (bench::millisecondsSince(start) < 120000) {
            lines = vlc.playlist().split(u'\n');
            const auto folder = findNode(lines, path.last());
            if (folder && childrenOf(lines, *folder) >= items) {
                took = bench::millisecondsSince(start);
                break;
            }
        }
        if (took < 0) {
            const auto folder = findNode(lines, path.last());
            std::printf("  VLC listed %d of the %d items; %lld playlist lines, around the folder:\n%s\n",
                        folder ? childrenOf(lines, *folder) : -1, items, (long long)lines.size(),
                        qPrintable(lines.mid(folder ? std::max<qsizetype>(folder->line - 5, 0) : 0, 25).join(u'\n')));
            std::printf("  VLC's log ended:\n%s\n", vlc.log.right(6000).constData());
        }
    }
    vlc.quit();
    return took;
}

// Copies, not hard links: a file with more than one name is read afresh on every page (a
// change under its other name reaches no watch of this folder), as it would be in a user's
// folder of linked files.
void makeFolder(const QString& path, const QString& clip, int count)
{
    QDir().mkpath(path);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1/Episode %2.mp4").arg(path).arg(i + 1, 5, 10, QChar(u'0'));
        if (!QFile::copy(clip, name)) {
            std::fprintf(stderr, "cannot copy to %s\n", qPrintable(name));
            std::exit(1);
        }
    }
}

// Installs the preview service as the application does, so Browse answers carry album-art URLs.
std::unique_ptr<ThumbnailService> installPreviews(MediaLibrary& library, MediaServer& server, const QString& folder)
{
    auto thumbnails = std::make_unique<ThumbnailService>(
        library, nullptr,
        vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(u"com.vossikhq.Corvane"_s,
                                                                        vossik::PreferenceDomain::InMemory{})),
        folder);
    ThumbnailService* service = thumbnails.get();
    server.setThumbnailProvider([service](const ResolvedMedia& media) { return service->thumbnail(media); });
    server.setArtworkRevision(
        [service](const ResolvedMedia& media, const QList<MediaArtwork>& artwork) { return service->artworkRevision(media, artwork); });
    return thumbnails;
}

// The bare listing of a folder: scandir, then the status of every entry by name (ms).
double bareListing(const QString& folder)
{
    const auto start = bench::Clock::now();
    const QByteArray path = QFile::encodeName(folder);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dirent** list = nullptr;
    const int count = ::scandir(path.constData(), &list, nullptr, nullptr);
    int stated = 0;
    for (int i = 0; i < count; ++i) {
        struct stat info {};
        if (::fstatat(fd, list[i]->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            ++stated;
        std::free(list[i]);
    }
    std::free(list);
    ::close(fd);
    const double took = bench::millisecondsSince(start);
    if (stated < 10000)
        std::printf("  the bare listing read %d statuses\n", stated);
    return took;
}

// A Corvane that has listed nothing yet: a new library, server (and preview service), its
// root shared and the root's own folder listed, so that the 10,000-item folder has an id.
struct FreshCorvane {
    std::unique_ptr<MediaLibrary> library = std::make_unique<MediaLibrary>();
    std::unique_ptr<MediaServer> server;
    std::unique_ptr<ThumbnailService> thumbnails;
    Endpoint endpoint;
    QString folder;

    FreshCorvane(const NetRig& rig, const QString& media, bool previews, const QString& previewFolder)
    {
        const QString address = rig.server().ipv4;
        server = rig.inside(NetHost::server, [&] {
            auto made = std::make_unique<MediaServer>(*library, u"Corvane — Fresh"_s,
                                                      u"6b1f0c2e-8d4a-4e7b-b3c5-2a9e7d1f4c60"_s, false, false);
            made->start(address, freshPort);
            return made;
        });
        if (previews)
            thumbnails = installPreviews(*library, *server, previewFolder);
        library->add(QUrl::fromLocalFile(media), u"fresh-root"_s);
        library->browse(u"fresh-root"_s, 0, 0, false, {});
        endpoint = Endpoint{u"Corvane"_s, address, portOf(*server), u"/upnp/content-directory/control"_s};
        folder = MediaLibrary::itemID(u"fresh-root"_s, {u"Folder 10000"_s});
    }
    void stop(const NetRig& rig)
    {
        rig.inside(NetHost::server, [&] { server.reset(); });
        thumbnails.reset();
    }
};

// The first Browse of the 10,000-item folder by a Corvane that has never listed it, beside the
// same Browse of minidlna's container (when given) and the bare listing of the folder, taking
// turns run by run: medians in ms.
struct FirstBrowse {
    double firstPage = 0, whole = 0;         // Corvane, never listed, to the answer read
    double wholeAnswered = 0;                // the same, to each answer's last byte (the server's part)
    double peerFirstPage = 0, peerWhole = 0; // minidlna, the same requests
    double peerWholeAnswered = 0;            // minidlna's part
    qint64 wholeBytes = 0, peerWholeBytes = 0; // the answers' bodies
    double bare = 0;                         // scandir and stat of the folder
    double listedPage = 0, listedWhole = 0;  // Corvane again, once the folder is listed
};
FirstBrowse measureFirstBrowse(const NetRig& rig, const QString& media, bool previews, const QString& previewFolder,
                               const std::optional<Subject>& peer)
{
    const auto inTV = [&](auto function) { return rig.inside(NetHost::tv, function); };
    std::vector<double> pages, wholes, wholesAnswered, peerPages, peerWholes, peerWholesAnswered, bares, listedPages,
        listedWholes;
    qint64 wholeBytes = 0, peerWholeBytes = 0;
    const QString folder = media + u"/Folder 10000"_s;
    bareListing(folder);
    for (int run = 0; run < 7; ++run) {
        bares.push_back(bareListing(folder));
        {
            FreshCorvane fresh(rig, media, previews, previewFolder);
            const auto start = bench::Clock::now();
            const Page got = inTV([&] { return browse(fresh.endpoint, fresh.folder, 0, 50); });
            pages.push_back(bench::millisecondsSince(start));
            if (got.returned != 50 || got.total != 10000)
                std::printf("  a never-listed first page gave %d of %d\n", got.returned, got.total);
            const auto again = bench::Clock::now();
            inTV([&] { return browse(fresh.endpoint, fresh.folder, 0, 50).returned; });
            listedPages.push_back(bench::millisecondsSince(again));
            fresh.stop(rig);
        }
        {
            FreshCorvane fresh(rig, media, previews, previewFolder);
            const auto start = bench::Clock::now();
            const Whole whole = inTV([&] { return browseWhole(fresh.endpoint, fresh.folder); });
            wholes.push_back(bench::millisecondsSince(start));
            wholesAnswered.push_back(whole.answered);
            wholeBytes = whole.bytes;
            if (whole.seen != 10000)
                std::printf("  a never-listed whole folder gave %d of 10000\n", whole.seen);
            const auto again = bench::Clock::now();
            inTV([&] { return browseWhole(fresh.endpoint, fresh.folder).seen; });
            listedWholes.push_back(bench::millisecondsSince(again));
            fresh.stop(rig);
        }
        if (peer) {
            auto start = bench::Clock::now();
            inTV([&] { return browse(peer->endpoint, peer->folders[1], 0, 50).returned; });
            peerPages.push_back(bench::millisecondsSince(start));
            start = bench::Clock::now();
            const Whole whole = inTV([&] { return browseWhole(peer->endpoint, peer->folders[1]); });
            peerWholes.push_back(bench::millisecondsSince(start));
            peerWholesAnswered.push_back(whole.answered);
            peerWholeBytes = whole.bytes;
        }
    }
    FirstBrowse out;
    out.firstPage = bench::summarize(pages).median;
    out.whole = bench::summarize(wholes).median;
    out.wholeAnswered = bench::summarize(wholesAnswered).median;
    out.bare = bench::summarize(bares).median;
    out.listedPage = bench::summarize(listedPages).median;
    out.listedWhole = bench::summarize(listedWholes).median;
    if (peer) {
        out.peerFirstPage = bench::summarize(peerPages).median;
        out.peerWhole = bench::summarize(peerWholes).median;
        out.peerWholeAnswered = bench::summarize(peerWholesAnswered).median;
    }
    out.wholeBytes = wholeBytes;
    out.peerWholeBytes = peerWholeBytes;
    return out;
}

void printFirstBrowse(const FirstBrowse& first, bool withPeer)
{
    std::printf("\nthe first Browse of the never-listed 10,000-item folder (a new Corvane each time):\n");
    std::printf("  bare listing of the folder (scandir + stat): %.1f ms\n", first.bare);
    std::printf("  first page of 50: %.1f ms = %.2fx the bare listing (at most 3x)", first.firstPage,
                first.firstPage / first.bare);
    if (withPeer)
        std::printf("; minidlna %.1f ms", first.peerFirstPage);
    std::printf("; listed %.1f ms\n", first.listedPage);
    std::printf("  whole, pages of 5,000: %.1f ms", first.whole);
    if (withPeer)
        std::printf(" = %.2fx minidlna's %.1f ms (at most 1x)", first.whole / first.peerWhole, first.peerWhole);
    std::printf("; listed %.1f ms; answered (the server's part) %.1f ms", first.listedWhole, first.wholeAnswered);
    if (withPeer)
        std::printf(", minidlna's %.1f ms", first.peerWholeAnswered);
    std::printf("\n  answers' bodies: %.1f MiB", double(first.wholeBytes) / (1 << 20));
    if (withPeer)
        std::printf(", minidlna's %.1f MiB", double(first.peerWholeBytes) / (1 << 20));
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(why));
        return 0;
    }
    int streamMiB = 512;
    bool keep = false;
    bool corvaneOnly = false; // for quick runs while tuning: no minidlna, no ratios
    bool previews = false;
    bool firstBrowseOnly = false;
    QString scratchPath;
    bool prepareOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--stream-mib" && i + 1 < argc)
            streamMiB = std::max(16, QByteArray(argv[++i]).toInt());
        else if (QByteArray(argv[i]) == "--keep")
            keep = true;
        else if (QByteArray(argv[i]) == "--corvane-only")
            corvaneOnly = true;
        else if (QByteArray(argv[i]) == "--previews")
            previews = true;
        else if (QByteArray(argv[i]) == "--first-browse-only")
            firstBrowseOnly = true;
        else if (QByteArray(argv[i]) == "--scratch" && i + 1 < argc)
            scratchPath = QString::fromLocal8Bit(argv[++i]);
        else if (QByteArray(argv[i]) == "--prepare-only")
            prepareOnly = true;
    }

    QTemporaryDir temporary(QDir::tempPath() + u"/corvane-content-bench-XXXXXX"_s);
    temporary.setAutoRemove(!keep && scratchPath.isEmpty());
    const QDir scratch(scratchPath.isEmpty() ? temporary.path() : scratchPath);
    const QString media = scratch.filePath(u"media"_s);
    const QString database = scratch.filePath(u"minidlna"_s);
    // Files made by an earlier run with --scratch (the marker is written last).
    const QString madeMarker = scratch.filePath(u"made-%1-mib"_s.arg(streamMiB));
    const bool madeBefore = !scratchPath.isEmpty() && QFileInfo::exists(madeMarker);
    const bool indexedBefore = madeBefore && QFileInfo::exists(database + u"/indexed"_s);
    if (!madeBefore) {
        QDir(media).removeRecursively();
        QDir(database).removeRecursively();
    }
    QDir().mkpath(media);
    QDir().mkpath(database);

    // The files: one large video (uncompressed frames, so making it costs no encoding) and two
    // folders of small valid videos (hard links of one clip; minidlna indexes only media it
    // can read).
    const QString stream = media + u"/Stream.mkv"_s;
    if (!madeBefore) {
        std::printf("making the files...\n");
        std::fflush(stdout);
        const int frames = int(qint64(streamMiB) * (1 << 20) / (1280 * 720 * 3 / 2));
        const ProcessResult made = runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                                             u"testsrc2=size=1280x720:rate=25"_s, u"-frames:v"_s,
                                                             QString::number(frames), u"-c:v"_s, u"rawvideo"_s,
                                                             u"-pix_fmt"_s, u"yuv420p"_s, u"-y"_s, stream},
                                              600000);
        if (made.exitCode != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", made.standardError.constData());
            return 1;
        }
        const QString clip = scratch.filePath(u"clip.mp4"_s);
        makeMediaFixture(MediaFixture::mp4IndexAtFront, clip, {0.4, 64, 36});
        makeFolder(media + u"/Folder 1000"_s, clip, 1000);
        makeFolder(media + u"/Folder 10000"_s, clip, 10000);
        QFile marker(madeMarker);
        if (!scratchPath.isEmpty())
            marker.open(QIODevice::WriteOnly);
    }
    const qint64 streamBytes = QFileInfo(stream).size();
    std::printf("stream file %.0f MiB; folders of 1,000 and 10,000 items\n", double(streamBytes) / (1 << 20));

    NetRig rig;
    const QString address = rig.server().ipv4;

    // Corvane, in this process, its threads started inside the server host.
    MediaLibrary library;
    std::unique_ptr<MediaServer> server = rig.inside(NetHost::server, [&] {
        // Announced by SSDP, so that VLC's discovery finds it.
        auto made = std::make_unique<MediaServer>(library, u"Corvane — Bench"_s, u"0e5c1d6a-2f4b-4c8e-9a7d-3b1f6e8c2d40"_s,
                                                  false, true);
        made->start(address, corvanePort);
        return made;
    });
    std::unique_ptr<ThumbnailService> thumbnails;
    const QString previewFolder = scratch.filePath(u"previews"_s);
    const QString freshPreviewFolder = scratch.filePath(u"previews-fresh"_s);
    if (previews) {
        thumbnails = installPreviews(library, *server, previewFolder);
        std::printf("Corvane answers with album-art URLs (preview service installed)\n");
    }
    library.add(QUrl::fromLocalFile(media), u"bench-root"_s);
    const Endpoint corvane{u"Corvane"_s, address, corvanePort, u"/upnp/content-directory/control"_s};

    // Corvane's ids: the shared root, then its folders and the stream file.
    const Page corvaneRoot = rig.inside(NetHost::tv, [&] { return browse(corvane, u"bench-root"_s, 0, 0); });
    const QList<Entry> corvaneTop = entries(corvaneRoot.didl, true);
    const QList<Entry> corvaneFiles = entries(corvaneRoot.didl, false);
    const auto corvaneSmall = findByTitle(corvaneTop, u"Folder 1000"_s);
    const auto corvaneLarge = findByTitle(corvaneTop, u"Folder 10000"_s);
    const auto corvaneStream = findByTitle(corvaneFiles, u"Stream.mkv"_s);
    if (!corvaneSmall || !corvaneLarge || !corvaneStream) {
        std::fprintf(stderr, "Corvane does not list the bench files\n");
        return 1;
    }

    const QString corvaneFolders[2] = {corvaneSmall->id, corvaneLarge->id};
    const QString corvanePath = QUrl(corvaneStream->resource).path(QUrl::FullyEncoded);
    const Subject ourSubject{corvane, corvanePath, {corvaneFolders[0], corvaneFolders[1]}};
    if (corvaneOnly && firstBrowseOnly) {
        printFirstBrowse(measureFirstBrowse(rig, media, previews, freshPreviewFolder, std::nullopt), false);
        rig.inside(NetHost::server, [&] { server.reset(); });
        return 0;
    }
    if (corvaneOnly) {
        const Figures ours = measure(rig, {ourSubject}, streamBytes).first();
        std::printf("stream MiB/s: 1 client %.1f, 16 clients %.1f\n", ours.single, ours.concurrent);
        std::printf("browse ms: 1,000 first page %.1f, whole %.1f; 10,000 first page %.1f, whole %.1f\n",
                    ours.firstPage[0], ours.wholeFolder[0], ours.firstPage[1], ours.wholeFolder[1]);
        std::printf("answered ms: 1,000 first page %.1f, whole %.1f; 10,000 first page %.1f, whole %.1f (%lld bytes)\n",
                    ours.firstPageAnswered[0], ours.wholeAnswered[0], ours.firstPageAnswered[1], ours.wholeAnswered[1],
                    (long long)ours.wholeBytes[1]);
        std::printf("VLC lists the 10,000 items in %.0f ms\n",
                    vlcListing(rig, u"Corvane — Bench"_s, {QFileInfo(media).fileName(), u"Folder 10000"_s}, 10000));
        printFirstBrowse(measureFirstBrowse(rig, media, previews, freshPreviewFolder, std::nullopt), false);
        rig.inside(NetHost::server, [&] { server.reset(); });
        return 0;
    }

    // minidlna, with a configuration and database of its own, in the foreground.
    const QString conf = scratch.filePath(u"minidlna.conf"_s);
    {
        QFile file(conf);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("port=%1\nnetwork_interface=%2\nmedia_dir=V,%3\ndb_dir=%4\nlog_dir=%4\n"
                                  "friendly_name=bench-minidlna\ninotify=no\nnotify_interval=900\n")
                       .arg(minidlnaPort)
                       .arg(rig.server().interfaceName, media, database)
                       .toUtf8());
    }
    // From its database when an earlier run left it indexed; otherwise indexing afresh. A pid
    // file an interrupted run left behind would make it refuse to start if that number now
    // names another process.
    QFile::remove(database + u"/pid"_s);
    QStringList minidlnaArguments{u"-f"_s, conf, u"-S"_s, u"-P"_s, database + u"/pid"_s};
    if (!indexedBefore)
        minidlnaArguments.append(u"-R"_s);
    std::unique_ptr<QProcess> minidlna = rig.start(NetHost::server, u"/usr/sbin/minidlnad"_s, minidlnaArguments);
    const Endpoint peer{u"minidlna"_s, address, minidlnaPort, u"/ctl/ContentDir"_s};

    // minidlna's ids, once its scan has indexed everything: "Browse Folders" (64), then the
    // media folder's children.
    std::printf("waiting for minidlna to index 11,001 files...\n");
    std::fflush(stdout);
    std::optional<Entry> peerSmall, peerLarge, peerStream;
    const auto scanStart = bench::Clock::now();
    for (;;) {
        if (minidlna->state() != QProcess::Running) {
            std::fprintf(stderr, "minidlna ended: %s\n", minidlna->readAllStandardError().constData());
            return 1;
        }
        const Page folders = rig.inside(NetHost::tv, [&] { return browse(peer, u"64"_s, 0, 0); });
        const QList<Entry> top = entries(folders.didl, true);
        peerSmall = findByTitle(top, u"Folder 1000"_s);
        peerLarge = findByTitle(top, u"Folder 10000"_s);
        peerStream = findByTitle(entries(folders.didl, false), u"Stream"_s);
        if (peerSmall && peerLarge && peerStream
            && rig.inside(NetHost::tv, [&] { return browse(peer, peerSmall->id, 0, 1).total; }) == 1000
            && rig.inside(NetHost::tv, [&] { return browse(peer, peerLarge->id, 0, 1).total; }) == 10000)
            break;
        if (bench::millisecondsSince(scanStart) > 2400000) {
            std::fprintf(stderr, "minidlna did not finish indexing in 40 minutes\n");
            return 1;
        }
        std::this_thread::sleep_for(2s);
    }
    std::printf("minidlna indexed in %.0f s\n\n", bench::millisecondsSince(scanStart) / 1000);
    if (!scratchPath.isEmpty()) {
        QFile indexed(database + u"/indexed"_s);
        indexed.open(QIODevice::WriteOnly);
    }
    if (prepareOnly) {
        minidlna->terminate();
        minidlna->waitForFinished(5000);
        rig.inside(NetHost::server, [&] { server.reset(); });
        thumbnails.reset();
        return 0;
    }

    const Subject peerSubject{peer, QUrl(peerStream->resource).path(QUrl::FullyEncoded), {peerSmall->id, peerLarge->id}};
    if (firstBrowseOnly) {
        printFirstBrowse(measureFirstBrowse(rig, media, previews, freshPreviewFolder, peerSubject), true);
        minidlna->terminate();
        minidlna->waitForFinished(5000);
        rig.inside(NetHost::server, [&] { server.reset(); });
        thumbnails.reset();
        return 0;
    }
    const QList<Figures> figures = measure(rig, {ourSubject, peerSubject}, streamBytes);
    const FirstBrowse first = measureFirstBrowse(rig, media, previews, freshPreviewFolder, peerSubject);
    // VLC through its discovery, each server in turn, a few times each.
    std::printf("VLC listing the 10,000-item folder through its UPnP discovery...\n");
    std::fflush(stdout);
    std::vector<double> vlcTimes[2];
    for (int run = 0; run < 3; ++run) {
        vlcTimes[0].push_back(vlcListing(rig, u"Corvane — Bench"_s, {QFileInfo(media).fileName(), u"Folder 10000"_s}, 10000));
        vlcTimes[1].push_back(vlcListing(rig, u"bench-minidlna"_s, {u"Browse Folders"_s, u"Folder 10000"_s}, 10000));
    }
    const Figures& ours = figures[0];
    const Figures& theirs = figures[1];

    std::printf("%-44s %12s %12s %10s\n", "", "Corvane", "minidlna", "ratio");
    const auto row = [](const char* label, double a, double b, const char* unit, bool higherIsBetter) {
        std::printf("%-44s %9.1f %-2s %9.1f %-2s %9.2fx  (%s)\n", label, a, unit, b, unit, a / b,
                    higherIsBetter ? "Corvane / minidlna, higher is better" : "Corvane / minidlna, lower is better");
    };
    row("stream, 1 client (MiB/s)", ours.single, theirs.single, "", true);
    row("stream, 16 clients together (MiB/s)", ours.concurrent, theirs.concurrent, "", true);
    row("browse 1,000 items: first page of 50 (ms)", ours.firstPage[0], theirs.firstPage[0], "", false);
    row("browse 1,000 items: whole, pages of 5,000 (ms)", ours.wholeFolder[0], theirs.wholeFolder[0], "", false);
    row("browse 10,000 items: first page of 50 (ms)", ours.firstPage[1], theirs.firstPage[1], "", false);
    row("browse 10,000 items: whole, pages of 5,000 (ms)", ours.wholeFolder[1], theirs.wholeFolder[1], "", false);
    // The same Browse requests to the answer's last byte, without the bench's own reading of
    // the DIDL-Lite (which is most of the time above for a large page, and grows with the size
    // of the answer rather than with the server's work).
    row("  answered: 1,000 items, first page of 50 (ms)", ours.firstPageAnswered[0], theirs.firstPageAnswered[0], "", false);
    row("  answered: 1,000 items, whole (ms)", ours.wholeAnswered[0], theirs.wholeAnswered[0], "", false);
    row("  answered: 10,000 items, first page of 50 (ms)", ours.firstPageAnswered[1], theirs.firstPageAnswered[1], "", false);
    row("  answered: 10,000 items, whole (ms)", ours.wholeAnswered[1], theirs.wholeAnswered[1], "", false);
    row("  answer bytes: 10,000 items, whole (KiB)", double(ours.wholeBytes[1]) / 1024, double(theirs.wholeBytes[1]) / 1024, "", false);
    // Over the tries in which VLC listed every item; the others are counted apart.
    const auto listed = [](std::vector<double> times) {
        std::erase_if(times, [](double t) { return t < 0; });
        return times;
    };
    const std::vector<double> vlcListed[2] = {listed(vlcTimes[0]), listed(vlcTimes[1])};
    if (!vlcListed[0].empty() && !vlcListed[1].empty())
        row("VLC: open the 10,000-item folder to its last item (ms)", bench::summarize(vlcListed[0]).median,
            bench::summarize(vlcListed[1]).median, "", false);
    std::printf("VLC listed every item in %zu of %zu tries with Corvane, %zu of %zu with minidlna\n",
                vlcListed[0].size(), vlcTimes[0].size(), vlcListed[1].size(), vlcTimes[1].size());
    printFirstBrowse(first, true);

    minidlna->terminate();
    minidlna->waitForFinished(5000);
    rig.inside(NetHost::server, [&] { server.reset(); });
    thumbnails.reset();
    return 0;
}
