// Times the queue registry on 1000 shared files: registering a 1000-item queue (every item
// resolved), the folder playlist made as a queue, and serving the queue's M3U over loopback
// HTTP (every item resolved again on each request). Prints figures; never fails on a number.
#include "bench/BenchTiming.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/MediaServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvane;

namespace {

constexpr int fileCount = 1000;
constexpr int runs = 30;

void report(const char* label, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        work();
        times.push_back(bench::millisecondsSince(start));
    }
    const bench::Summary summary = bench::summarize(times);
    std::printf("%-52s median %7.2f ms   p95 %7.2f ms   mean %7.2f ms   (%d runs)\n", label, summary.median,
                summary.p95, summary.mean, runs);
}

// One GET over loopback; returns the bytes of the whole response.
QByteArray get(std::uint16_t port, const QByteArray& path)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    if (::send(fd.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return {};
    QByteArray response;
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, got);
    return response;
}

} // namespace

int main()
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return 1;
    }
    const QString folder = scratch.filePath(QStringLiteral("Season"));
    QDir().mkpath(folder);
    for (int i = 0; i < fileCount; ++i) {
        QFile file(QStringLiteral("%1/Episode %2.mkv").arg(folder).arg(i, 4, 10, QChar(u'0')));
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }

    MediaLibrary library;
    const QString sourceID = QStringLiteral("bench-root");
    library.add(QUrl::fromLocalFile(folder), sourceID);
    QStringList ids;
    for (const LibraryNode& node : library.browse(sourceID, 0, 0, false, {}).nodes)
        ids.append(node.id);

    MediaServer server(library, QStringLiteral("Corvane — Bench"), QStringLiteral("bench"), true, false);
    server.start(QStringLiteral("127.0.0.1"), 0);
    const auto port = std::uint16_t(server.runningURL()->port());
    std::printf("%d files shared; server at %s\n\n", fileCount, qPrintable(server.runningURL()->toString()));

    report("createQueue of 1000 items", [&] { server.createQueue(ids, QStringLiteral("Bench")); });
    report("playlistURL of a 1000-file folder (listing included)", [&] { server.playlistURL(sourceID); });

    const MediaQueue queue = server.createQueue(ids, QStringLiteral("Bench"));
    const QByteArray path = server.queueURL(queue).path().toUtf8();
    const QByteArray first = get(port, path);
    std::printf("queue playlist: %lld bytes, %s\n", static_cast<long long>(first.size()),
                first.startsWith("HTTP/1.1 200") ? "200" : "NOT 200");
    report("serve the 1000-item queue M3U over loopback HTTP", [&] { get(port, path); });
    report("create and serve, one after the other", [&] {
        const MediaQueue fresh = server.createQueue(ids, QStringLiteral("Bench"));
        get(port, server.queueURL(fresh).path().toUtf8());
    });
    server.stop();
    return 0;
}
