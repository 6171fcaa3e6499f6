// Times VossikUpdateService::parse() of an update feed near its 4 MiB cap beside
// `xmllint --noout` on the same file, and VossikPublicFeeds::plainText() of 4 MiB of
// ordinary release notes and of 4 MiB of unclosed tags beside the same rule written as the
// design's regular expressions run literally through QRegularExpression.
#include "bench/BenchTiming.h"
#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/VossikUpdateService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cstdio>

using namespace corvane::bench;
using namespace vossik;

namespace {

QString literalPlainText(QString html)
{
    html.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QString());
    html.replace(QRegularExpression(QStringLiteral("(?i)<br\\s*/?>|</(?:p|div|tr|li|h[1-6])>")), QStringLiteral("\n"));
    html.replace(QRegularExpression(QStringLiteral("<[^>]*>")), QString());
    return VossikAnnouncementContent::decodedEntities(html);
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

    // Products with long escaped release notes, just under the byte cap and well within the
    // reader's element cap.
    QByteArray feed = "<products>";
    int product = 0;
    while (true) {
        const QByteArray name = product == 0 ? QByteArray("corvane") : "other" + QByteArray::number(product);
        const QByteArray entry = "<" + name + "><version>2." + QByteArray::number(product % 50) + "</version><requirements_mac_sysvers>6.1"
            "</requirements_mac_sysvers><macpath>https://" + VossikHTTPClient::serviceHost().toUtf8() + "/get/" + name
            + ".deb</macpath><releasenotes>" + QByteArray("&lt;p&gt;Faster seeking &amp;amp; fixes.&lt;/p&gt;\n").repeated(400)
            + "</releasenotes><requirements_mac>Any</requirements_mac></" + name + ">\n";
        if (feed.size() + entry.size() + 16 > VossikUpdateService::replyLimit)
            break;
        feed += entry;
        ++product;
    }
    feed += "</products>";
    for (const auto& [name, policy] : {std::pair{"legacyDesktop", VossikFeedPolicy::legacyDesktop},
                                        std::pair{"publicApp", VossikFeedPolicy::publicApp}}) {
        const Summary s = timed(5, [&, policy = policy] { (void)VossikUpdateService::parse(feed, QStringLiteral("corvane"), policy); });
        std::printf("parse() of a %.2f MiB update feed (%s, %d products): median %.1f ms, p95 %.1f ms (aim: under 200 ms)\n",
                    double(feed.size()) / 1048576.0, name, product, s.median, s.p95);
    }
    QTemporaryFile file;
    if (file.open()) {
        file.write(feed);
        file.flush();
        const Summary lint = timed(5, [&] {
            QProcess xmllint;
            xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), file.fileName()});
            xmllint.waitForFinished(60'000);
        });
        std::printf("xmllint --noout on the same file (a process each time): median %.1f ms\n", lint.median);
    }

    const QString ordinary =
        QStringLiteral("<h2>What's new</h2><ul><li>Faster <b>seeking</b> &amp; previews</li><li>Fixes</li></ul><p>More&nbsp;text<br/>"
                       "and a <a href=\"https://example.org/\">link</a>.</p>\n")
            .repeated(4 * 1048576 / 190);
    const Summary ordinaryScanner = timed(5, [&] { (void)VossikPublicFeeds::plainText(ordinary); });
    const Summary ordinaryLiteral = timed(3, [&] { (void)literalPlainText(ordinary); });
    std::printf("plainText() of %.1f Mi characters of ordinary notes: median %.1f ms (aim: under 300 ms); the literal patterns "
                "without the line steps: median %.1f ms\n",
                double(ordinary.size()) / 1048576.0, ordinaryScanner.median, ordinaryLiteral.median);

    const QString adversarial = QStringLiteral("<script><").repeated(4 * 1048576 / 9);
    const Summary adversarialScanner = timed(5, [&] { (void)VossikPublicFeeds::plainText(adversarial); });
    std::printf("plainText() of 4 MiB of unclosed script tags: median %.1f ms (aim: under 300 ms)\n", adversarialScanner.median);
    // The literal patterns are quadratic here; a 64th of the input keeps the run short.
    const QString quarter = adversarial.left(adversarial.size() / 64);
    QElapsedTimer literal;
    literal.start();
    (void)literalPlainText(quarter);
    std::printf("the literal patterns on 1/64 of it (64 KiB): %.1f ms\n", double(literal.nsecsElapsed()) / 1e6);
    return 0;
}
