// The rules of ContentDirectory and ConnectionManager control without sockets: services and
// actions, faults, Browse and connection arguments, update ids, paging, and the Browse page
// that merges the library with a live broadcast or hides it.

#include "Corvane/server/UPnPControl.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"

#include "Corvane/library/tests/LibraryTesting.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <gmock/gmock.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace UPnPControl;
using test::errorOf;
using test::names;

const QString cd = u"urn:schemas-upnp-org:service:ContentDirectory:1"_s;
const QString cm = u"urn:schemas-upnp-org:service:ConnectionManager:1"_s;

TEST(UPnPControlTest, ChoosesTheServiceByPathAndTheActionByHeader)
{
    EXPECT_EQ(serviceForPath(u"/upnp/content-directory/control"_s), Service::contentDirectory);
    EXPECT_EQ(serviceForPath(u"/upnp/connection-manager/control"_s), Service::connectionManager);
    EXPECT_EQ(serviceForPath(u"/upnp/content-directory/events"_s), std::nullopt);
    EXPECT_EQ(serviceForPath(u"/upnp/content-directory/control/"_s), std::nullopt);

    struct Case {
        Service service;
        QString header;
        std::optional<QString> action;
    };
    const Case cases[] = {
        {Service::contentDirectory, cd + u"#Browse"_s, u"Browse"_s},
        {Service::contentDirectory, u'"' + cd + u"#Browse\""_s, u"Browse"_s},
        {Service::contentDirectory, u"\"\""_s + cd + u"#GetSystemUpdateID\"\""_s, u"GetSystemUpdateID"_s},
        {Service::contentDirectory, u"urn:schemas-upnp-org:service:ContentDirectory:2#Browse"_s, std::nullopt},
        {Service::contentDirectory, cd + u"#Browse#x"_s, std::nullopt},
        {Service::contentDirectory, cd + u"#browse"_s, std::nullopt},
        {Service::contentDirectory, cd + u"#Search"_s, std::nullopt},
        {Service::contentDirectory, cd + u"#GetProtocolInfo"_s, std::nullopt}, // the other service's action
        {Service::contentDirectory, cm + u"#GetProtocolInfo"_s, std::nullopt},
        {Service::contentDirectory, u" "_s + cd + u"#Browse"_s, std::nullopt},
        {Service::contentDirectory, QString(), std::nullopt},
        {Service::connectionManager, cm + u"#GetCurrentConnectionInfo"_s, u"GetCurrentConnectionInfo"_s},
        {Service::connectionManager, cm + u"#Browse"_s, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(action(c.service, c.header), c.action) << c.header;
}

TEST(UPnPControlTest, MapsLibraryErrorsToUPnPFaults)
{
    const std::pair<MediaLibraryError, int> cases[] = {
        {MediaLibraryError::invalidArguments, 402}, {MediaLibraryError::notFound, 701},
        {MediaLibraryError::notContainer, 710},     {MediaLibraryError::unsupportedSort, 709},
        {MediaLibraryError::tooManyItems, 501},     {MediaLibraryError::unavailable, 701},
        {MediaLibraryError::symbolicLink, 701},     {MediaLibraryError::unsupportedMedia, 402},
        {MediaLibraryError::unsupportedSubtitle, 402},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(fault(error), (Fault{code, sentence(error)})) << int(error);
    EXPECT_EQ(fault(MediaLibraryError::notFound).description, u"This item is no longer shared.");
    EXPECT_EQ(invalidAction(), (Fault{401, u"Invalid Action"_s}));
    EXPECT_EQ(invalidArgs(), (Fault{402, u"Invalid Args"_s}));
    EXPECT_EQ(invalidConnection(), (Fault{706, u"Invalid connection reference"_s}));
}

TEST(UPnPControlTest, ReadsBrowseArguments)
{
    const SOAPFields::Values base{{u"ObjectID"_s, u"0"_s}, {u"BrowseFlag"_s, u"BrowseDirectChildren"_s}};
    EXPECT_EQ(browseArguments(base), (BrowseArguments{u"0"_s, false, 0, 0, QString()}));

    SOAPFields::Values full = base;
    full.insert(u"ObjectID"_s, QString()); // an empty object id is still present
    full.insert(u"BrowseFlag"_s, u"BrowseMetadata"_s);
    full.insert(u"StartingIndex"_s, u"4294967295"_s);
    full.insert(u"RequestedCount"_s, u"007"_s);
    full.insert(u"SortCriteria"_s, u"-dc:title"_s);
    full.insert(u"Filter"_s, u"dc:title"_s);
    EXPECT_EQ(browseArguments(full), (BrowseArguments{QString(), true, 4294967295LL, 7, u"-dc:title"_s}));

    struct Bad {
        QString name;
        std::optional<QString> value; // nothing: the field is removed
    };
    const Bad bad[] = {
        {u"ObjectID"_s, std::nullopt},          {u"BrowseFlag"_s, std::nullopt},
        {u"BrowseFlag"_s, u"browsemetadata"_s},  {u"BrowseFlag"_s, u"BrowseAll"_s},
        {u"StartingIndex"_s, u"-1"_s},           {u"StartingIndex"_s, u"5a"_s},
        {u"StartingIndex"_s, u"4294967296"_s},   {u"StartingIndex"_s, QString()},
        {u"StartingIndex"_s, u"+1"_s},           {u"RequestedCount"_s, u"١"_s}, // Arabic-Indic one
        {u"RequestedCount"_s, u"99999999999999999999999"_s},
    };
    for (const Bad& b : bad) {
        SOAPFields::Values fields = base;
        if (b.value)
            fields.insert(b.name, *b.value);
        else
            fields.remove(b.name);
        EXPECT_EQ(errorOf([&] { browseArguments(fields); }), MediaLibraryError::invalidArguments)
            << b.name << "=" << b.value.value_or(u"(absent)"_s);
    }
}

TEST(UPnPControlTest, ReadsTheConnectionIDAndComputesUpdateIDs)
{
    const std::pair<std::optional<QString>, std::optional<std::int32_t>> cases[] = {
        {u"0"_s, 0},          {u"+0"_s, 0},           {u"-0"_s, 0},
        {u"1"_s, 1},          {u"-7"_s, -7},          {u"2147483647"_s, 2147483647},
        {u"-2147483648"_s, std::numeric_limits<std::int32_t>::min()},
        {u"2147483648"_s, std::nullopt}, {u"abc"_s, std::nullopt}, {QString(), std::nullopt},
        {u"+"_s, std::nullopt}, {u"1.0"_s, std::nullopt}, {u"--1"_s, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, id] : cases) {
        SOAPFields::Values fields;
        if (text)
            fields.insert(u"ConnectionID"_s, *text);
        EXPECT_EQ(connectionID(fields), id) << text.value_or(u"(absent)"_s);
    }

    EXPECT_EQ(updateID(4, 3), u"7");
    EXPECT_EQ(updateID(4294967295u, 1), u"0");
    EXPECT_EQ(updateID(4294967295u, 4294967295u), u"4294967294");
}

TEST(UPnPControlTest, PagesAList)
{
    QList<LibraryNode> nodes;
    for (int i = 0; i < 5; ++i) {
        LibraryNode node;
        node.id = QString::number(i);
        nodes.append(node);
    }
    struct Case {
        qint64 start, count;
        QStringList ids;
    };
    const Case cases[] = {
        {0, 0, {u"0"_s, u"1"_s, u"2"_s, u"3"_s, u"4"_s}},
        {3, 0, {u"3"_s, u"4"_s}},
        {1, 2, {u"1"_s, u"2"_s}},
        {4, 4294967295LL, {u"4"_s}},
        {5, 0, {}},
        {4294967295LL, 1, {}},
    };
    for (const Case& c : cases) {
        const LibraryPage cut = page(nodes, c.start, c.count);
        QStringList ids;
        for (const LibraryNode& node : cut.nodes)
            ids.append(node.id);
        EXPECT_EQ(ids, c.ids) << c.start << "+" << c.count;
        EXPECT_EQ(cut.total, 5);
    }
}

class BrowsePageTest : public ::testing::Test {
protected:
    BrowsePageTest()
    {
        folder.write(u"Shows/b.mp4"_s);
        folder.write(u"Shows/a.mkv"_s);
        library.add(test::fileURL(folder.mkdir(u"Shows"_s)), u"source-shows"_s);
        library.add(test::fileURL(folder.write(u"Alpha.mp3"_s)), u"source-alpha"_s);
        broadcast.id = u"live-mirror-tok"_s;
        broadcast.parentID = u"0"_s;
        broadcast.name = u"Screen"_s;
        broadcast.mime = u"video/mp2t"_s;
        broadcast.upnpClass = u"object.item.videoItem.videoBroadcast"_s;
        broadcast.route = u"/mirror/tok/live.ts"_s;
    }

    LibraryPage browse(const QString& id, bool metadata, bool includeLibrary, bool withBroadcast,
                       const QString& sort = {}, qint64 start = 0, qint64 count = 0)
    {
        return browsePage(library, BrowseArguments{id, metadata, start, count, sort}, includeLibrary,
                          withBroadcast ? std::optional(broadcast) : std::nullopt, u"Corvane — Desk"_s);
    }

    test::TemporaryFolder folder;
    MediaLibrary library;
    LibraryNode broadcast;
};

TEST_F(BrowsePageTest, WithoutABroadcastTheLibraryAnswersAlone)
{
    EXPECT_EQ(browse(u"0"_s, false, true, false), library.browse(u"0"_s, 0, 0, false, QString()));
    EXPECT_EQ(names(browse(u"0"_s, false, true, false)), (QStringList{u"Shows"_s, u"Alpha.mp3"_s}));
    EXPECT_EQ(names(browse(u"source-shows"_s, false, true, false)), (QStringList{u"a.mkv"_s, u"b.mp4"_s}));
    EXPECT_EQ(errorOf([&] { browse(u"0"_s, false, true, false, u"dc:date"_s); }), MediaLibraryError::unsupportedSort);
}

TEST_F(BrowsePageTest, ABroadcastComesFirstBesideTheLibrary)
{
    LibraryPage top = browse(u"0"_s, false, true, true);
    EXPECT_EQ(names(top), (QStringList{u"Screen"_s, u"Shows"_s, u"Alpha.mp3"_s}));
    EXPECT_EQ(top.total, 3);
    EXPECT_EQ(names(browse(u"0"_s, false, true, true, u"-dc:title"_s)),
              (QStringList{u"Screen"_s, u"Shows"_s, u"Alpha.mp3"_s})); // folders first in both orders
    EXPECT_EQ(names(browse(u"0"_s, false, true, true, u"+dc:title"_s, 1, 1)), (QStringList{u"Shows"_s}));
    EXPECT_EQ(browse(u"0"_s, false, true, true, {}, 9).total, 3);

    const LibraryPage metadata = browse(u"0"_s, true, true, true);
    ASSERT_EQ(metadata.nodes.size(), 1);
    EXPECT_EQ(metadata.nodes[0].name, u"Corvane");
    EXPECT_EQ(metadata.nodes[0].upnpClass, u"object.container.storageFolder");
    EXPECT_EQ(metadata.nodes[0].parentID, u"-1");
    EXPECT_EQ(metadata.nodes[0].childCount, 3);

    EXPECT_EQ(browse(u"live-mirror-tok"_s, true, true, true), (LibraryPage{{broadcast}, 1}));
    EXPECT_EQ(errorOf([&] { browse(u"live-mirror-tok"_s, false, true, true); }), MediaLibraryError::notContainer);
    EXPECT_EQ(names(browse(u"source-shows"_s, false, true, true)), (QStringList{u"a.mkv"_s, u"b.mp4"_s}));
    EXPECT_EQ(errorOf([&] { browse(u"0"_s, false, true, true, u"+upnp:class"_s); }), MediaLibraryError::unsupportedSort);
}

TEST_F(BrowsePageTest, AHiddenLibraryShowsOnlyTheBroadcastUnderTheServersName)
{
    LibraryPage metadata = browse(u"0"_s, true, false, false);
    ASSERT_EQ(metadata.nodes.size(), 1);
    EXPECT_EQ(metadata.nodes[0].name, u"Corvane — Desk");
    EXPECT_EQ(metadata.nodes[0].upnpClass, u"object.container");
    EXPECT_EQ(metadata.nodes[0].childCount, 0);
    EXPECT_EQ(browse(u"0"_s, false, false, false), (LibraryPage{{}, 0}));
    EXPECT_EQ(errorOf([&] { browse(u"source-shows"_s, false, false, false); }), MediaLibraryError::notFound);
    EXPECT_EQ(errorOf([&] { browse(u"0"_s, false, false, false, u"dc:date"_s); }), MediaLibraryError::unsupportedSort);

    EXPECT_EQ(browse(u"0"_s, true, false, true).nodes.value(0).childCount, 1);
    EXPECT_EQ(browse(u"0"_s, false, false, true), (LibraryPage{{broadcast}, 1}));
    EXPECT_EQ(browse(u"live-mirror-tok"_s, true, false, true), (LibraryPage{{broadcast}, 1}));
    EXPECT_EQ(errorOf([&] { browse(u"source-shows"_s, true, false, true); }), MediaLibraryError::notFound);
}

} // namespace
} // namespace corvane
