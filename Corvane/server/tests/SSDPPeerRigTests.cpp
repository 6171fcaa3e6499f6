// A real control point's SSDP stack (GSSDP through python3-gi, in the TV host) finding the
// server by its announcements and by answers to its own searches, and seeing it leave.
#include "Corvane/server/tests/SSDPRigTesting.h"

#include <thread>

using namespace corvane;
using namespace corvane::test;
using namespace corvane::test::ssdp;

TEST_P(SSDPRig, GSSDPSeesAnnouncementsSearchAnswersAndByebye)
{
    QStringList usns;
    for (const QString& target : discovery->targets())
        usns += discovery->usn(target);
    const auto available = [](const std::vector<QJsonObject>& lines) {
        QStringList result;
        for (const QJsonObject& line : lines) {
            if (line[u"event"].toString() == u"available")
                result += line[u"usn"].toString();
        }
        return result;
    };

    // The first browser has finished its own searches before the server starts, so it can
    // only learn of the server from the announcements.
    Peer early = peer({u"gssdp"_s, rig->tv().interfaceName, tvAddress, u"20"_s});
    ASSERT_FALSE(early.until(u"ready"_s, 10s).empty());
    std::this_thread::sleep_for(2s);
    EXPECT_THAT(early.collect(10ms), testing::IsEmpty());

    startDiscovery();
    const auto started = std::chrono::steady_clock::now();
    std::vector<QJsonObject> seen;
    while (available(seen).size() < usns.size()) {
        const auto line = early.next(3s);
        if (!line)
            break;
        seen.push_back(*line);
    }
    EXPECT_THAT(available(seen), testing::UnorderedElementsAreArray(usns));
    for (const QJsonObject& line : seen)
        EXPECT_EQ(line[u"locations"].toVariant().toStringList(), QStringList{location.toString()});

    // The second browser starts just after the 5-second announcement and must find the server
    // before the next one at 10 s, so only the answers to its own searches can tell it.
    std::this_thread::sleep_until(started + 5300ms);
    Peer late = peer({u"gssdp"_s, rig->tv().interfaceName, tvAddress, u"20"_s});
    ASSERT_FALSE(late.until(u"ready"_s, 4s).empty());
    seen = late.collect(std::chrono::duration_cast<std::chrono::milliseconds>(started + 9800ms - std::chrono::steady_clock::now()));
    EXPECT_THAT(available(seen), testing::UnorderedElementsAreArray(usns));

    discovery->stop();
    for (Peer* browser : {&early, &late}) {
        QStringList gone;
        while (gone.size() < usns.size()) {
            const auto line = browser->next(2s);
            if (!line)
                break;
            if ((*line)[u"event"].toString() == u"unavailable")
                gone += (*line)[u"usn"].toString();
        }
        EXPECT_THAT(gone, testing::UnorderedElementsAreArray(usns));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRig, testing::Values(Family{"IPv4", false}, Family{"IPv6LinkLocal", true}),
                         familyName);

class SSDPRigUniqueLocal : public SSDPRig {
protected:
    void SetUp() override
    {
        SSDPRig::SetUp();
        if (IsSkipped())
            return;
        serverAddress = rig->server().ipv6;
        hostHeader = u"[ff05::c]:1900"_s;
        location = QUrl(u"http://["_s + serverAddress + u"]:8765/description.xml"_s);
    }
};

TEST_P(SSDPRigUniqueLocal, AnnouncesOnSiteLocalGroupAndAnswersBothGroups)
{
    Peer listener = peer({u"listen"_s, rig->tv().interfaceName, u"ff05::c"_s, u"3"_s});
    ASSERT_FALSE(listener.until(u"ready"_s, 10s).empty());
    startDiscovery();
    const std::vector<QJsonObject> lines = listener.collect(1500ms);
    EXPECT_EQ(texts(lines, u"datagram"_s), alive() + alive());
    for (const QJsonObject& line : lines)
        EXPECT_EQ(line[u"sender"].toString(), serverAddress);

    const QByteArray search = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n";
    for (const QString& searchGroup : {u"ff05::c"_s, u"ff02::c"_s}) {
        SCOPED_TRACE(searchGroup.toStdString());
        Peer searcher = peer({u"search"_s, searchGroup, rig->tv().interfaceName, u"1"_s});
        searcher.input(search);
        EXPECT_EQ(texts(searcher.collect(1500ms), u"answer"_s), QStringList{answer(u"upnp:rootdevice"_s)});
    }

    // A GSSDP control point on its link-local address searches on ff02::c and finds us.
    Peer browser = peer({u"gssdp"_s, rig->tv().interfaceName, rig->tv().linkLocal.section(u'%', 0, 0), u"5"_s,
                         u"upnp:rootdevice"_s});
    const std::vector<QJsonObject> found = browser.until(u"available"_s, 4s);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back()[u"usn"].toString(), discovery->usn(u"upnp:rootdevice"_s));
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRigUniqueLocal, testing::Values(Family{"IPv6UniqueLocal", true}), familyName);
