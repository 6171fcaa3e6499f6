// Times the announcement feed's parse of a feed near its 1 MiB cap, and the title rule over
// 1 MiB of unclosed script tags, beside the same title rule written as the design's regular
// expressions run literally through QRegularExpression.
#include "bench/BenchTiming.h"
#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikError.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

using namespace corvane::bench;
using vossik::VossikAnnouncementContent;
using vossik::VossikAnnouncementFeed;
using vossik::VossikFeedPolicy;

namespace {

QString literalTitle(QString html)
{
    html.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QString());
    html.replace(QRegularExpression(QStringLiteral("<[^>]*>")), QStringLiteral(" "));
    return html.simplified().left(200);
}

template <typename Work>
Summary timed(int runs, Work work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        work();
        times.push_back(millisecondsSince(start));
    }
    return summarize(times);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    // A feed just under the cap: one notice whose escaped message fills it.
    const QByteArray head = "<notices><latestnotice><UUID>42</UUID><title>News</title><message>";
    const QByteArray tail = "</message></latestnotice></notices>";
    QByteArray message;
    while (message.size() < VossikAnnouncementFeed::maximumBytes - head.size() - tail.size() - 64)
        message += "&lt;p&gt;Corvane now mirrors a window. &lt;a href=&quot;https://example.org/&quot;&gt;x&lt;/a&gt;&lt;/p&gt;\n";
    const QByteArray feed = head + message + tail;
    for (const auto& [name, policy] : {std::pair{"legacyDesktop", VossikFeedPolicy::legacyDesktop},
                                        std::pair{"publicApp", VossikFeedPolicy::publicApp}}) {
        const Summary s = timed(10, [&, policy = policy] {
            if (!VossikAnnouncementFeed::parse(feed, policy))
                std::puts("no announcement");
        });
        std::printf("parse of a %.2f MiB feed (%s): median %.1f ms, p95 %.1f ms (aim: under 50 ms)\n",
                    double(feed.size()) / 1048576.0, name, s.median, s.p95);
    }

    QByteArray plainMessage;
    while (plainMessage.size() < message.size() - 100)
        plainMessage += "&lt;p&gt;Corvane now mirrors a window, with nothing to link to.&lt;/p&gt;\n";
    const QByteArray plainFeed = head + plainMessage + tail;
    const Summary plain = timed(10, [&] { (void)VossikAnnouncementFeed::parse(plainFeed, VossikFeedPolicy::legacyDesktop); });
    std::printf("parse of a feed of the same size without links: median %.1f ms\n", plain.median);

    const QString unclosed = QStringLiteral("<script>").repeated(1048576 / 8);
    const Summary scanner = timed(10, [&] { (void)VossikAnnouncementContent::title(unclosed); });
    std::printf("title() of 1 MiB of unclosed script tags: median %.1f ms, p95 %.1f ms (aim: under 50 ms)\n",
                scanner.median, scanner.p95);
    const Summary literal = timed(1, [&] { (void)literalTitle(unclosed); });
    std::printf("the same through the literal patterns: %.1f ms\n", literal.median);

    const QString ordinary = QStringLiteral("<p>Corvane <b>news</b> &amp; more <script>x()</script></p>\n").repeated(1048576 / 60);
    const Summary ordinaryScanner = timed(10, [&] { (void)VossikAnnouncementContent::title(ordinary); });
    const Summary ordinaryLiteral = timed(3, [&] { (void)literalTitle(ordinary); });
    std::printf("title() of 1 MiB of ordinary markup: median %.1f ms; literal patterns: median %.1f ms\n",
                ordinaryScanner.median, ordinaryLiteral.median);
    return 0;
}
