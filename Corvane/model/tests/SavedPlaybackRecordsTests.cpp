// The saved playback records as values: the Continue Watching list's rules and limits, and the
// documents of the saved queue, subtitle choices and subtitle attachments, at their boundaries.

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/PlaybackHistory.h"
#include "Corvane/model/SavedJSON.h"
#include "Corvane/model/SavedPlaybackRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

// ---- The Continue Watching list ---------------------------------------------------------------

PlaybackHistoryEntry entry(const QString& mediaID, double position, double duration = 3600, double date = 1000)
{
    // The defaults give an entry that passes the recording rules as it stands: 3600 s long, dated
    // 1000, with a tag and components. Tests therefore change just the value under test, and a
    // report dated 2000 counts as later than a stored default.
    return PlaybackHistoryEntry{mediaID, u"source-1"_s, u"Movie.mkv"_s, u"etag-1"_s, position, duration, date,
                                QStringList{u"Movies"_s, u"Movie.mkv"_s}};
}

// Gets an entry's JSON from the history's own writer, by remembering it in an empty list and
// taking the first element back out. The entry has to pass the recording rules: a refused one
// leaves the array empty, and the result is then an empty object without any error.
QJsonObject entryObject(const PlaybackHistoryEntry& e)
{
    PlaybackHistory one;
    one.remember(e, false);
    return QJsonDocument::fromJson(*one.encodedData()).array().at(0).toObject();
}

// Keeps the objects in the order given, so a test decides which of two competing entries comes
// first in the stored value.
QByteArray arrayOf(const QList<QJsonObject>& objects)
{
    QJsonArray array;
    for (const QJsonObject& object : objects)
        array.append(object);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Reduces a history to its media ids in list order, so one comparison checks both membership and
// sorting.
QStringList ids(const PlaybackHistory& history)
{
    QStringList list;
    for (const PlaybackHistoryEntry& e : history.entries())
        list.append(e.mediaID);
    return list;
}

// Each row starts with a fresh history, stores at most one entry and sends one report. The row
// then checks the returned flag as well as what is left in the list, because a report can remove
// an entry, replace it or leave it alone.
TEST(PlaybackHistoryTest, RememberFollowsTheFinishedRuleTheThresholdsAndTheDates)
{
    struct Case {
        const char* what;
        // Stored through remember without force, so this entry must itself be far enough into the
        // item to be recorded; nothing means that the report meets an empty list.
        std::optional<PlaybackHistoryEntry> stored;
        PlaybackHistoryEntry report;
        bool force;
        bool changed;
        std::optional<double> position; // the item's stored position afterwards; nothing: no entry
    };
    // Dated 1000 by default. The reports against it carry 2000 to count as later, except for the
    // one at 999. That one sits at 3,599 of 3,600 s and would finish the item if accepted, so the
    // unchanged 100 shows that the date is decisive before the finished rule.
    const PlaybackHistoryEntry at100 = entry(u"m"_s, 100);
    // The position differs from the stored 100 by 0.1 s, which is too small a move to be recorded
    // even with force. Only the changed tag can therefore make this report count; the entry with
    // changed components below works the same way.
    PlaybackHistoryEntry otherTag = entry(u"m"_s, 100.1, 3600, 2000);
    otherTag.originalETag = u"etag-2"_s;
    PlaybackHistoryEntry otherComponents = entry(u"m"_s, 100.1, 3600, 2000);
    otherComponents.sourceRelativeComponents.reset();
    // The finishing margin is not one fixed length: it is 10 s for an item of 3,600 s (3,590
    // finishes, 3,589 does not) but 6 s for one of 300 s (294 finishes, 293.9 does not). Rows at
    // such a boundary come in pairs, so a changed threshold fails on one side.
    const Case cases[] = {
        {"3,589 of 3,600 s is recorded", std::nullopt, entry(u"m"_s, 3589), false, true, 3589},
        {"3,590 of 3,600 s finishes the item", at100, entry(u"m"_s, 3590, 3600, 2000), false, true, std::nullopt},
        {"294 of 300 s finishes", at100, entry(u"m"_s, 294, 300, 2000), false, true, std::nullopt},
        {"293.9 of 300 s is recorded", std::nullopt, entry(u"m"_s, 293.9, 300), false, true, 293.9},
        {"a duration of 0 never finishes", std::nullopt, entry(u"m"_s, 100000, 0), false, true, 100000},
        {"9.9 s changes nothing", at100, entry(u"m"_s, 9.9, 3600, 2000), false, false, 100},
        {"9.9 s with force forgets the item", at100, entry(u"m"_s, 9.9, 3600, 2000), true, true, std::nullopt},
        {"9.9 s with force and nothing stored", std::nullopt, entry(u"m"_s, 9.9), true, false, std::nullopt},
        {"a 3 s move is not recorded", at100, entry(u"m"_s, 103, 3600, 2000), false, false, 100},
        {"a 5 s move is recorded", at100, entry(u"m"_s, 105, 3600, 2000), false, true, 105},
        {"a 0.3 s move with force is recorded", at100, entry(u"m"_s, 100.3, 3600, 2000), true, true, 100.3},
        {"a 0.2 s move with force is not", at100, entry(u"m"_s, 100.2, 3600, 2000), true, false, 100},
        {"a changed duration is recorded", at100, entry(u"m"_s, 100.1, 3601, 2000), false, true, 100.1},
        {"a changed tag is recorded", at100, otherTag, false, true, 100.1},
        {"changed components are recorded", at100, otherComponents, false, true, 100.1},
        {"an earlier report is ignored (clock set back)", at100, entry(u"m"_s, 3599, 3600, 999), false, false, 100},
        {"more than 1 s past the duration is refused", std::nullopt, entry(u"m"_s, 3601.5), false, false, std::nullopt},
        {"above 2,147,483.647 s is refused", std::nullopt, entry(u"m"_s, 2147483.648, 0), false, false, std::nullopt},
        {"2,147,483.647 s is recorded", std::nullopt, entry(u"m"_s, 2147483.647, 0), false, true, 2147483.647},
        {"a negative position is refused", std::nullopt, entry(u"m"_s, -20, 0), false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackHistory history;
        // A row whose starting entry is refused would test nothing, so this ends the test at once.
        if (c.stored)
            ASSERT_TRUE(history.remember(*c.stored, false));
        // The flag says whether the list changed, not whether the report was valid: forcing 9.9 s
        // returns true when it removes a stored entry and false when there was none to remove.
        EXPECT_EQ(history.remember(c.report, c.force), c.changed);
        ASSERT_LE(history.entries().size(), 1);
        if (!c.position) {
            EXPECT_TRUE(history.entries().isEmpty());
            continue;
        }
        ASSERT_EQ(history.entries().size(), 1);
        // An exact comparison is right here because the position is expected back as the same
        // double, with no rounding to whole seconds.
        EXPECT_EQ(history.entries().first().positionSeconds, *c.position);
        // A report that changes nothing keeps the stored date.
        if (!c.changed && c.stored)
            EXPECT_EQ(history.entries().first().updatedAt, c.stored->updatedAt);
    }
}

TEST(PlaybackHistoryTest, ListLimitsAndRemoval)
{
    PlaybackHistory history;
    // The dates rise with the index and the list is sorted newest first, so m63 leads and m0 is
    // last. That makes m0 the entry to go when a 65th arrives.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(history.remember(entry(u"m%1"_s.arg(i), 100, 3600, i), false));
    ASSERT_EQ(history.entries().size(), 64);
    EXPECT_EQ(history.entries().last().mediaID, u"m0"_s);
    // Date 100 is later than the highest stored date, 63, so the new entry goes to the front; the
    // size stays at 64 because m0 is dropped.
    EXPECT_TRUE(history.remember(entry(u"new"_s, 100, 3600, 100), false));
    EXPECT_EQ(history.entries().size(), 64);
    EXPECT_EQ(history.entries().first().mediaID, u"new"_s);
    EXPECT_FALSE(ids(history).contains(u"m0"_s));

    // The only entry from another source, so it alone must survive the removal of source-1.
    PlaybackHistoryEntry elsewhere = entry(u"x"_s, 100, 3600, 200);
    elsewhere.sourceID = u"source-2"_s;
    history.remember(elsewhere, false);
    history.removeSource(u"source-1"_s);
    EXPECT_EQ(ids(history), QStringList{u"x"_s});
    // Removing an unknown id reports false, which tells a caller that there is nothing new to
    // save.
    EXPECT_FALSE(history.removeMedia(u"unknown"_s));
    EXPECT_TRUE(history.removeMedia(u"x"_s));
}

TEST(PlaybackHistoryTest, StoredListsAreReadLeniently)
{
    // The dates decide the results below: a is 10, aLater 20, b 30, and aSameDate ties with a at
    // 10. The positions differ as well, so the tests can tell which of several entries for one
    // item was kept.
    const QJsonObject a = entryObject(entry(u"a"_s, 100, 3600, 10));
    const QJsonObject b = entryObject(entry(u"b"_s, 200, 3600, 30));
    QJsonObject aLater = entryObject(entry(u"a"_s, 300, 3600, 20));
    QJsonObject aSameDate = entryObject(entry(u"a"_s, 400, 3600, 10));
    // A missing tag and an empty tag are handled differently. Without the key the element cannot
    // be read and the whole list is given up; with an empty text it is readable but not valid, and
    // only that entry is dropped.
    QJsonObject noTag = a;
    noTag.remove(u"originalETag"_s);
    QJsonObject emptyTag = entryObject(entry(u"c"_s, 100, 3600, 5));
    emptyTag[u"originalETag"_s] = u""_s;
    QJsonObject wrongType = a;
    wrongType[u"positionSeconds"_s] = u"100"_s;
    // This object and extraKey are both made from b. An element that cannot be read would empty
    // the whole list, so the single b expected from the two together shows that both were read and
    // then merged as one item.
    QJsonObject nullComponents = b;
    nullComponents[u"sourceRelativeComponents"_s] = QJsonValue::Null;
    QJsonObject extraKey = b;
    extraKey[u"future"_s] = 1;

    struct Case {
        const char* what;
        QByteArray data;
        QStringList ids;
    };
    const Case cases[] = {
        {"newest first", arrayOf({a, b}), {u"b"_s, u"a"_s}},
        {"an element without a tag empties the list", arrayOf({b, noTag}), {}},
        {"an element of the wrong type empties the list", arrayOf({b, wrongType}), {}},
        {"an empty tag drops that entry alone", arrayOf({b, emptyTag, a}), {u"b"_s, u"a"_s}},
        {"the later date of an item wins", arrayOf({a, aLater}), {u"a"_s}},
        {"null components read as absent, unknown keys are ignored", arrayOf({nullComponents, extraKey}), {u"b"_s}},
        {"not an array", "{}", {}},
        {"not JSON", "[", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reading a damaged value gives an empty or shorter list and does not throw, unlike the
        // loaders of the queue, the subtitle choices and the attachments further down.
        EXPECT_EQ(ids(PlaybackHistory(c.data)), c.ids);
    }
    // The ids alone cannot show which duplicate won, so the position does: 300 belongs to the
    // entry dated 20, which beats the one dated 10 although it comes second in the array.
    EXPECT_EQ(PlaybackHistory(arrayOf({a, aLater})).entries().first().positionSeconds, 300);
    // With equal dates the entry that comes first in the stored array is kept, here the one at 400
    // s rather than the one at 100 s.
    EXPECT_EQ(PlaybackHistory(arrayOf({aSameDate, a})).entries().first().positionSeconds, 400);
    EXPECT_TRUE(PlaybackHistory(std::nullopt).entries().isEmpty());

    // The limit of 64 also holds on reading. The dates run from 0 to 69 in ascending order, so the
    // newest 64 are m69 down to m6 (70 - 64 = 6 are dropped, m0 to m5), even though the oldest
    // ones come first in the data.
    QList<QJsonObject> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.append(entryObject(entry(u"m%1"_s.arg(i), 100, 3600, i)));
    const PlaybackHistory kept(arrayOf(seventy));
    ASSERT_EQ(kept.entries().size(), 64);
    EXPECT_EQ(kept.entries().first().mediaID, u"m69"_s);
    EXPECT_EQ(kept.entries().last().mediaID, u"m6"_s);
}

TEST(PlaybackHistoryTest, ComponentsAreWrittenBackAsTheyWereRead)
{
    // Absent components and an empty list are two different states, and both must survive a round
    // trip: an absent value writes no key, an empty list writes []. The key is therefore expected
    // once for the two entries.
    PlaybackHistoryEntry none = entry(u"a"_s, 100);
    none.sourceRelativeComponents.reset();
    PlaybackHistoryEntry empty = entry(u"b"_s, 100, 3600, 2000);
    empty.sourceRelativeComponents = QStringList{};
    PlaybackHistory history;
    history.remember(none, false);
    history.remember(empty, false);
    const QByteArray data = *history.encodedData();
    EXPECT_EQ(data.count("sourceRelativeComponents"), 1);
    EXPECT_TRUE(data.contains(R"("sourceRelativeComponents":[])"));
    const PlaybackHistory read(data);
    EXPECT_EQ(read.entries(), history.entries());
    // The stored date counts seconds from 2001: now is about 8e8, not 1.7e9.
    EXPECT_GT(PlaybackHistoryEntry::now(), 7e8);
    EXPECT_LT(PlaybackHistoryEntry::now(), 1.5e9);
}

TEST(PlaybackHistoryTest, TheByteLimitAtItsBoundaryAndTheTrimKeepingALaterSmallerEntry)
{
    // The stored value's size counts before parsing: whitespace pads a valid list.
    QByteArray data = arrayOf({entryObject(entry(u"a"_s, 100))});
    // Fills the value with spaces to exactly the maximum. The JSON stays valid with one space
    // more, so the empty list in the second check can only come from the size.
    const QByteArray atLimit = data + QByteArray(PlaybackHistory::maximumBytes - data.size(), ' ');
    EXPECT_EQ(ids(PlaybackHistory(atLimit)), QStringList{u"a"_s});
    EXPECT_TRUE(PlaybackHistory(atLimit + ' ').entries().isEmpty());

    // Large entries sized so that 36 of them leave about 1,000 bytes free.
    const auto large = [](const QString& id, double date, qsizetype nameBytes) {
        // All filler is ASCII, so one character is one byte and a name longer by n characters
        // makes the entry n bytes longer. The sizing below relies on this. The id is padded to 512
        // characters behind its prefix, which keeps the ids distinct.
        PlaybackHistoryEntry e = entry(id, 100, 3600, date);
        e.mediaID = id.leftJustified(512, u'i');
        e.sourceID = QString(512, u's');
        e.originalETag = QString(1024, u'e');
        QStringList components;
        for (int i = 0; i < 32; ++i)
            components.append(QString(255, u'c'));
        e.sourceRelativeComponents = components;
        e.name = QString(nameBytes, u'n');
        return e;
    };
    const auto sizeOf = [](const PlaybackHistoryEntry& e) {
        PlaybackHistory one;
        one.remember(e, false);
        // Takes off the two brackets of the one-element array, which leaves the bytes of the entry
        // itself.
        return one.encodedData()->size() - 2;
    };
    // The size of a large entry with an empty name; the name then supplies the bytes missing up to
    // the target. The dates used later have more digits than the 0 here, so the total is met only
    // approximately.
    const qsizetype base = sizeOf(large(u"x"_s, 0, 0));
    // An array of 36 entries of t bytes takes 36t bytes, 35 commas and 2 brackets. Leaving 1000
    // bytes free means 36t + 35 + 2 <= maximum - 1000, or 36(t + 1) <= maximum - 2 - 1000 + 1, and
    // solving for t gives this line. The division rounds down, so the result stays on the small
    // side.
    const qsizetype target = (PlaybackHistory::maximumBytes - 2 - 1000 + 1) / 36 - 1;
    // The name is the only part that grows to reach the target. If a changed byte limit asked for
    // more than 4096 bytes of it, the test stops here instead of failing later for a less obvious
    // reason.
    ASSERT_LE(target - base, 4096);
    PlaybackHistory history;
    for (int i = 0; i < 36; ++i)
        ASSERT_TRUE(history.remember(large(u"l%1-"_s.arg(i), 100 + i, target - base), false));
    // Date 50 is below the large entries' 100 to 135, so this entry sorts behind them all, and it
    // is small enough for the space of about 1,000 bytes they leave.
    PlaybackHistoryEntry small = entry(u"small"_s, 100, 3600, 50);
    // The small entry is oldest: it goes last.
    QByteArray stored = *history.encodedData();
    // Replaces the closing bracket with a comma, the small entry and a new bracket, which makes it
    // the 37th element of the stored value.
    stored.chop(1);
    stored += ',' + QJsonDocument(entryObject(small)).toJson(QJsonDocument::Compact) + ']';
    PlaybackHistory withSmall(stored);
    ASSERT_EQ(withSmall.entries().size(), 37);
    ASSERT_EQ(withSmall.entries().last().mediaID, u"small"_s);

    // A new large entry in front: the oldest large one no longer fits, the small one still does.
    EXPECT_TRUE(withSmall.remember(large(u"new-"_s, 1000, target - base), false));
    // One entry came in and one went out. Cutting the list off at the first entry that does not
    // fit would have lost the small one too and left 36, so the trim has to skip the entry that is
    // too large and go on.
    EXPECT_EQ(withSmall.entries().size(), 37);
    EXPECT_TRUE(withSmall.entries().first().mediaID.startsWith(u"new-"_s));
    EXPECT_EQ(withSmall.entries().last().mediaID, u"small"_s);
    // The stored id is the padded one, so it is built again with the same helper; the date and
    // name length passed here do not affect it.
    EXPECT_FALSE(ids(withSmall).contains(large(u"l0-"_s, 0, 0).mediaID));
    EXPECT_LE(withSmall.encodedData()->size(), PlaybackHistory::maximumBytes);
}

// ---- The saved queue and subtitle choices -------------------------------------------------------

using Outcome = std::variant<std::monostate, MediaLibraryError, SavedDataError>; // monostate: read

// Turns a load or an encode into a value that can stand in a table: the error code it threw, or
// monostate when it returned. The call's own result is discarded, and an exception of another type
// passes through and fails the test.
template <typename Load>
Outcome outcomeOf(Load load)
{
    try {
        load();
        return std::monostate{};
    } catch (const Failure<MediaLibraryError>& failure) {
        return failure.code();
    } catch (const Failure<SavedDataError>& failure) {
        return failure.code();
    }
}

// The index goes into the media id, so a list built from rising indexes holds no repeated id,
// which the queue's rules refuse.
QJsonObject queueEntry(int i)
{
    return QJsonObject{
        {u"mediaID"_s, u"item-%1"_s.arg(i)},
        {u"locator"_s, QJsonObject{{u"sourceID"_s, u"source-1"_s}, {u"components"_s, QJsonArray{u"Movies"_s, u"m%1.mkv"_s.arg(i)}}}},
        {u"name"_s, u"m%1.mkv"_s.arg(i)},
        {u"mime"_s, u"video/x-matroska"_s},
        {u"size"_s, 1234},
    };
}

// An undefined version leaves the key out, while any other value is written as given. QJsonObject
// writes its keys sorted, so "items" comes before "version"; the text replacements in the simdjson
// test depend on that.
QByteArray document(const QJsonArray& items, const QJsonValue& version = 1)
{
    QJsonObject object{{u"items"_s, items}};
    if (!version.isUndefined())
        object[u"version"_s] = version;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonArray entries(int count, const std::function<QJsonObject(int)>& make = queueEntry)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(make(i));
    return array;
}

// Replaces the whole locator, not just its components. The item is taken by value, so the caller's
// object can be used again for the next row.
QJsonObject withLocator(QJsonObject item, const QJsonArray& components, const QString& sourceID = u"source-1"_s)
{
    item[u"locator"_s] = QJsonObject{{u"sourceID"_s, sourceID}, {u"components"_s, components}};
    return item;
}

// Undefined removes the key and null writes a JSON null. The two must stay apart because the rules
// differ by field: a size may be missing or null, a name may be neither.
QJsonObject with(QJsonObject item, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        item.remove(key);
    else
        item[key] = value;
    return item;
}

// The filler is ASCII, so the number of characters equals the number of UTF-8 bytes that the
// limits count.
QJsonArray components(int count, int bytes)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QString(bytes, u'c'));
    return array;
}

TEST(SavedQueueTest, TheDocumentsRulesAtTheirBoundaries)
{
    const QJsonObject item = queueEntry(0);
    const MediaLibraryError invalid = MediaLibraryError::invalidArguments;
    const MediaLibraryError tooMany = MediaLibraryError::tooManyItems;
    const SavedDataError unreadable = SavedDataError::unreadable;
    // 63 components of 128 bytes and one of 64: (128+1)*63 + (64+1) = 8192.
    QJsonArray sum8192 = components(63, 128);
    sum8192.append(QString(64, u'c'));
    // One byte above the sum before it: (128+1)*63 + (65+1) = 8193. Each component stays below its
    // own limit of 255 and the count of 64 is below 128, so only the sum can be the reason for a
    // refusal.
    QJsonArray sum8193 = components(63, 128);
    sum8193.append(QString(65, u'c'));
    struct Case {
        const char* what;
        QByteArray data;
        Outcome outcome;
    };
    // A document with a missing key or a wrong type is unreadable; one that can be read but breaks
    // a rule is invalid; too many entries has its own code. Lengths count UTF-8 bytes: 127 times é
    // plus "cc" is 129 characters but 127*2 + 2 = 256 bytes, one over the limit for a component.
    const Case cases[] = {
        {"an empty list", document({}), std::monostate{}},
        {"version 2", document({item}, 2), invalid},
        {"no version", document({item}, QJsonValue::Undefined), unreadable},
        {"1000 entries", document(entries(1000)), std::monostate{}},
        {"1001 entries", document(entries(1001)), tooMany},
        {"a repeated id", document({item, item}), invalid},
        {"an id of 96 bytes", document({with(item, u"mediaID"_s, QString(96, u'a'))}), std::monostate{}},
        {"an id of 97 bytes", document({with(item, u"mediaID"_s, QString(97, u'a'))}), invalid},
        {"an empty id", document({with(item, u"mediaID"_s, u""_s)}), invalid},
        {"an id with a dot", document({with(item, u"mediaID"_s, u"a.b"_s)}), invalid},
        {"an id with a space", document({with(item, u"mediaID"_s, u"a b"_s)}), invalid},
        {"an id with é", document({with(item, u"mediaID"_s, u"caf\u00e9"_s)}), invalid},
        {"a source id of 97 bytes", document({withLocator(item, {u"a"_s}, QString(97, u's'))}), invalid},
        {"a component of 255 bytes", document({withLocator(item, components(1, 255))}), std::monostate{}},
        {"a component of 256 bytes", document({withLocator(item, components(1, 256))}), invalid},
        {"é counts two bytes", document({withLocator(item, {QString(127, u'\u00e9') + u"cc"_s})}), invalid},
        {"128 components", document({withLocator(item, components(128, 1))}), std::monostate{}},
        {"129 components", document({withLocator(item, components(129, 1))}), invalid},
        {"a sum of 8192", document({withLocator(item, sum8192)}), std::monostate{}},
        {"a sum of 8193", document({withLocator(item, sum8193)}), invalid},
        {"no components (a shared file)", document({withLocator(item, {})}), std::monostate{}},
        {"\".\"", document({withLocator(item, {u"."_s})}), invalid},
        {"\"..\"", document({withLocator(item, {u".."_s})}), invalid},
        {"a hidden name", document({withLocator(item, {u".hidden"_s})}), invalid},
        {"a slash", document({withLocator(item, {u"a/b"_s})}), invalid},
        {"a NUL", document({withLocator(item, {u"a\u0000b"_s})}), invalid},
        {"a name of 1024 bytes", document({with(item, u"name"_s, QString(1024, u'n'))}), std::monostate{}},
        {"a name of 1025 bytes", document({with(item, u"name"_s, QString(1025, u'n'))}), invalid},
        {"an empty name", document({with(item, u"name"_s, u""_s)}), std::monostate{}},
        {"a MIME type of 256 bytes", document({with(item, u"mime"_s, QString(256, u'm'))}), std::monostate{}},
        {"a MIME type of 257 bytes", document({with(item, u"mime"_s, QString(257, u'm'))}), invalid},
        {"size 0", document({with(item, u"size"_s, 0)}), std::monostate{}},
        {"no size", document({with(item, u"size"_s, QJsonValue::Undefined)}), std::monostate{}},
        {"size null", document({with(item, u"size"_s, QJsonValue::Null)}), std::monostate{}},
        {"size -1", document({with(item, u"size"_s, -1)}), invalid},
        {"size 1.5", document({with(item, u"size"_s, 1.5)}), unreadable},
        {"size as text", document({with(item, u"size"_s, u"1"_s)}), unreadable},
        {"no name", document({with(item, u"name"_s, QJsonValue::Undefined)}), unreadable},
        {"a null name", document({with(item, u"name"_s, QJsonValue::Null)}), unreadable},
        {"an extra key", document({with(item, u"future"_s, true)}), std::monostate{}},
        {"a locator without components", document({with(item, u"locator"_s, QJsonObject{{u"sourceID"_s, u"s"_s}})}), unreadable},
        {"an array instead of the document", "[]", unreadable},
        {"not JSON", "{\"version\":1,", unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { PlaybackQueuePersistence::load(c.data); }), c.outcome);
    }
    // Nothing stored is an empty queue and not an error, unlike a stored value that cannot be
    // read.
    EXPECT_TRUE(PlaybackQueuePersistence::load(std::nullopt).isEmpty());
}

TEST(SavedQueueTest, SizeLimitEncodingAndRecords)
{
    const QByteArray small = document(entries(3));
    // Spaces after the document are allowed and count towards the size, so this reaches the exact
    // limit without changing the three entries.
    const QByteArray atLimit = small + QByteArray(PlaybackQueuePersistence::maximumBytes - small.size(), ' ');
    EXPECT_EQ(PlaybackQueuePersistence::load(atLimit).size(), 3);
    // One byte more is refused from its length, so even text that is not JSON gives tooManyItems.
    EXPECT_EQ(outcomeOf([&] { PlaybackQueuePersistence::load(atLimit + '{'); }), Outcome(MediaLibraryError::tooManyItems));

    const QList<SavedQueueItem> items = PlaybackQueuePersistence::load(document(entries(1000)));
    const QByteArray encoded = PlaybackQueuePersistence::encode(items);
    // Pins the writer's exact form: version first, a fixed key order within an entry, and slashes
    // escaped. QJsonDocument would sort the keys, so this text also shows that the queue has its
    // own writer.
    EXPECT_TRUE(encoded.startsWith(R"({"version":1,"items":[{"mediaID":"item-0","locator":{"sourceID":"source-1","components":["Movies","m0.mkv"]},"name":"m0.mkv","mime":"video\/x-matroska","size":1234})"));
    EXPECT_EQ(PlaybackQueuePersistence::load(encoded), items);
    // Escaping: quotes, backslashes, slashes and control characters; other text as UTF-8.
    SavedQueueItem special = items.first();
    special.name = u"a\"b\\c/d\n\t\u0001 caf\u00e9 \U0001F600"_s;
    const QByteArray escaped = PlaybackQueuePersistence::encode({special});
    // Two kinds of literal are joined here: in the raw one a backslash stays a backslash, as the
    // escaped JSON needs, while the ordinary one turns \x into the UTF-8 bytes of é and the emoji,
    // which are written unescaped.
    const QByteArray expected = QByteArray(R"("name":"a\"b\\c\/d\n\t\u0001 caf)") + "\xc3\xa9 \xf0\x9f\x98\x80\"";
    EXPECT_TRUE(escaped.contains(expected)) << escaped.constData();
    EXPECT_EQ(PlaybackQueuePersistence::load(escaped), QList{special});
    // A name or folder beginning with a byte-order mark keeps it.
    SavedQueueItem marked = items.first();
    // Two marks in a row catch a reader that takes off just one of them: its result would still
    // begin with a mark but would no longer equal the original.
    marked.name = u"\ufeff\ufeffa.mkv"_s;
    marked.locator.components = {u"\ufeffFilms"_s, u"\ufeffa.mkv"_s};
    EXPECT_EQ(PlaybackQueuePersistence::load(PlaybackQueuePersistence::encode({marked})), QList{marked});
    SavedQueueItem sizeless = items.first();
    sizeless.size.reset();
    EXPECT_FALSE(PlaybackQueuePersistence::encode({sizeless}).contains("size"));

    // 1000 entries at their largest are far more than 4 MiB.
    QList<SavedQueueItem> huge = items;
    // Each entry stays within its own limits: a name of 1024 bytes, 32 components, and a sum of
    // (250+1)*32 = 8032, below 8192. Together they hold at least 1000 * (1024 + 8000) = 9,024,000
    // bytes, so only the total size can be refused. Encoding reports that with the same code as
    // too many entries.
    for (SavedQueueItem& item : huge) {
        item.name = QString(1024, u'n');
        item.locator.components = QStringList(32, QString(250, u'c'));
    }
    EXPECT_EQ(outcomeOf([&] { PlaybackQueuePersistence::encode(huge); }), Outcome(MediaLibraryError::tooManyItems));

    // The row's last text, "gone", has no counterpart in the expected record and does not keep the
    // row from being recorded.
    const LibraryRow file{u"item-1"_s, u"source-1"_s, u"a.mkv"_s, false, u"video/x-matroska"_s, 10, u"gone"_s};
    const LibraryRow folder{u"item-2"_s, u"source-1"_s, u"Folder"_s, true, {}, {}, {}};
    // The folder has a locator too, so when the list with it is refused below, a missing locator
    // cannot be the cause.
    const QMap<QString, MediaLocator> locators{{u"item-1"_s, {u"source-1"_s, {u"a.mkv"_s}}},
                                               {u"item-2"_s, {u"source-1"_s, {u"Folder"_s}}}};
    const QList<SavedQueueItem> records = QueueStorage::records({file}, locators);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first(), (SavedQueueItem{u"item-1"_s, {u"source-1"_s, {u"a.mkv"_s}}, u"a.mkv"_s, u"video/x-matroska"_s, 10}));
    // One row that cannot be recorded refuses the whole list; the file before it is not returned
    // on its own.
    EXPECT_EQ(outcomeOf([&] { QueueStorage::records({file, folder}, locators); }), Outcome(MediaLibraryError::notFound));
    EXPECT_EQ(outcomeOf([&] { QueueStorage::records({file}, {}); }), Outcome(MediaLibraryError::notFound));
    try {
        // The same missing locator that gives notFound from records arrives here as a
        // QueueStorageError, whose sentence is meant for the user. ADD_FAILURE is reached only if
        // nothing was thrown.
        QueueStorage::storableData({file}, {});
        ADD_FAILURE();
    } catch (const Failure<QueueStorageError>& failure) {
        EXPECT_EQ(failure.sentence(), u"These items could not be saved in the queue. Existing queue items have been kept. "
                                      "Restore access or add fewer items."_s);
    }
    EXPECT_EQ(PlaybackQueuePersistence::load(QueueStorage::storableData({file}, locators)), records);
}

// The queue is read through simdjson where that reader is sure, and through a QJsonDocument
// otherwise; wherever the simdjson reader gives a document it must be the one the
// QJsonDocument reader gives.
void expectSameAsDecoded(const QByteArray& data, bool direct)
{
    // The caller states whether the direct reader should take the data. If it declines there is
    // nothing to compare, and declining does not mean that the document is bad: the other reader
    // may still accept it.
    const std::optional<PlaybackQueuePersistence::Document> read = PlaybackQueuePersistence::readDirectly(data);
    EXPECT_EQ(read.has_value(), direct);
    if (!read)
        return;
    // A document that the direct reader takes but the other one refuses is as much a failure as
    // two different results, so the exception is turned into a test failure here.
    try {
        EXPECT_EQ(*read, PlaybackQueuePersistence::readDecoded(data));
    } catch (const Failure<SavedDataError>&) {
        ADD_FAILURE() << "read directly but refused through a QJsonDocument";
    }
}

TEST(SavedQueueTest, TheSimdjsonReaderGivesWhatTheDocumentReaderGives)
{
    // Covers the short escapes, a control-range character, text outside ASCII and a missing size.
    // The second item has the size 0, which must not be confused with a missing one. Both lie in
    // the same folder, which the sharing check below needs.
    SavedQueueItem special{u"item-1"_s, {u"source-1"_s, {u"Films \u00e9t\u00e9"_s, u"\U0001F600 a\"b\\c.mkv"_s}},
                           u"a\"b\\c/d\n\t\r\b\f caf\u00e9 \U0001F600 \u007f"_s, u"video/x-matroska"_s, std::nullopt};
    SavedQueueItem plain{u"item-2"_s, {u"source-1"_s, {u"Films \u00e9t\u00e9"_s, u"b.mkv"_s}}, u"b.mkv"_s,
                         u"video/x-matroska"_s, 0};
    const QByteArray written = PlaybackQueuePersistence::encode({special, plain});
    // Parsing and writing again through Qt gives the same content with sorted keys, which tests
    // that the direct reader does not depend on the order this program writes.
    const QJsonDocument qtWritten = QJsonDocument::fromJson(written);
    ASSERT_FALSE(qtWritten.isNull());
    // The sorted keys put "name" directly before "size", so replacing text that runs from m0.mkv
    // into "size" changes the name and not the equal component in the locator. A replacement of
    // just the quoted "m0.mkv" changes both.
    const QByteArray ok = document(entries(2));
    struct Case {
        const char* what;
        QByteArray data;
        bool direct;
    };
    // False covers two kinds of input: broken JSON, and documents the direct reader leaves to the
    // other one. An unknown key is an example of the second kind, since loading accepts it in the
    // table of rules above.
    const Case cases[] = {
        {"this program's writing", written, true},
        {"keys in another order, compact", qtWritten.toJson(QJsonDocument::Compact), true},
        {"keys in another order, indented", qtWritten.toJson(QJsonDocument::Indented), true},
        {"an empty list", document({}), true},
        {"size null", document({with(queueEntry(0), u"size"_s, QJsonValue::Null)}), true},
        {"version 2 (refused later)", document({queueEntry(0)}, 2), true},
        {"a \\u escape", document({with(queueEntry(0), u"name"_s, u"a\u0001"_s)}), true},
        {"a surrogate pair escape", QByteArray(ok).replace("m0.mkv\",\"size", "m0\\ud83d\\ude00.mkv\",\"size"), true},
        {"an unpaired surrogate escape", QByteArray(ok).replace("m0.mkv\",\"size", "m0\\ud800.mkv\",\"size"), false},
        {"a control character", QByteArray(ok).replace("m0.mkv\",\"size", "m0\t.mkv\",\"size"), false},
        {"a byte-order mark", "\xef\xbb\xbf" + ok, false},
        {"a name beginning with a byte-order mark", QByteArray(ok).replace("\"m0.mkv\"", "\"\xef\xbb\xbfm0.mkv\""), false},
        {"a name beginning with a byte-order mark and holding an escape",
         QByteArray(ok).replace("\"m0.mkv\"", "\"\xef\xbb\xbfm\\\\0.mkv\""), false},
        {"a name beginning with a byte-order mark escaped", QByteArray(ok).replace("\"m0.mkv\"", "\"\\ufeffm0.mkv\""), false},
        {"a repeated key", QByteArray(ok).replace("{\"items\"", "{\"version\":1,\"items\""), false},
        {"a key with an escape", QByteArray(ok).replace("\"version\"", "\"versio\\u006e\""), true},
        {"an unknown key", document({with(queueEntry(0), u"future"_s, true)}), false},
        {"version 1.0", QByteArray(ok).replace("\"version\":1", "\"version\":1.0"), false},
        {"version 1e0", QByteArray(ok).replace("\"version\":1", "\"version\":1e0"), false},
        {"version 01", QByteArray(ok).replace("\"version\":1", "\"version\":01"), false},
        {"version null", QByteArray(ok).replace("\"version\":1", "\"version\":null"), false},
        {"size -1", document({with(queueEntry(0), u"size"_s, -1)}), false},
        {"a size of 16 digits", document({with(queueEntry(0), u"size"_s, qint64(1234567890123456))}), false},
        {"an overlong form", QByteArray(ok).replace("m0.mkv\",\"size", "m0\xc0\xae.mkv\",\"size"), false},
        {"an encoded surrogate", QByteArray(ok).replace("m0.mkv\",\"size", "m0\xed\xa0\x80.mkv\",\"size"), false},
        {"a byte never in UTF-8", QByteArray(ok).replace("m0.mkv\",\"size", "m0\xf5.mkv\",\"size"), false},
        {"a cut sequence", QByteArray(ok).replace("m0.mkv\",\"size", "m0\xc3\",\"size"), false},
        {"text after the document", ok + " x", false},
        {"a colon after a text", QByteArray(ok).replace("\"m0.mkv\",\"size\"", "\"m0.mkv\":\"size\""), false},
        {"a colon after a number", QByteArray(ok).replace("\"size\":1234}", "\"size\":1234:1}"), false},
        {"a colon after a text, one brace too many",
         QByteArray(ok).replace("\"m0.mkv\",\"size\":1234}", "\"m0.mkv\":\"size\",\"size\":1234}}"), false},
        {"a colon after null",
         document({with(queueEntry(0), u"size"_s, QJsonValue::Null)}).replace("\"size\":null}", "\"size\":null:1}"), false},
        {"cut short", ok.first(ok.size() - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectSameAsDecoded(c.data, c.direct);
    }

    // Entries in the same folder share their folder names instead of holding copies.
    const std::optional<PlaybackQueuePersistence::Document> read = PlaybackQueuePersistence::readDirectly(written);
    ASSERT_TRUE(read);
    // Compares the addresses of the characters, not the text: they are equal only when both
    // strings share one buffer. Equal but separate copies would fail here.
    EXPECT_EQ(read->items[0].locator.components[0].constData(), read->items[1].locator.components[0].constData());

    // Every document one change away from a written one: cut at each byte, or one byte replaced
    // by a byte that matters to JSON.
    const QByteArray base = PlaybackQueuePersistence::encode({special, plain});
    int readDirectly = 0;
    // The index stays below the size, so each prefix lacks at least the closing brace and must be
    // declined; the first one is empty.
    for (qsizetype i = 0; i < base.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameAsDecoded(base.first(i), false);
        for (const char replacement : {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', '0', '9', '-', 'n', 'u', '/', 'x',
                                       '\x01', '\x7f', '\x80', '\xc3', '\xff'}) {
            QByteArray changed = base;
            changed[i] = replacement;
            // No one predicts which of these changes still give a readable document, so the
            // reader's own answer is passed on as the expected one. What the call below really
            // checks is that both readers agree whenever the direct one succeeds.
            const bool direct = PlaybackQueuePersistence::readDirectly(changed).has_value();
            readDirectly += direct;
            expectSameAsDecoded(changed, direct);
        }
    }
    // Without a single direct read the loop would have compared nothing and still passed.
    // Replacing a byte with the same byte counts too, since the document is then unchanged.
    EXPECT_GT(readDirectly, 0);
}

// The index is padded to four digits, as in item-0007, so the ids sort as text in the same order
// as their numbers for the 1001 entries used here.
QJsonObject choiceEntry(int i)
{
    return QJsonObject{
        {u"mediaID"_s, u"item-%1"_s.arg(i, 4, 10, QChar(u'0'))},
        {u"locator"_s, QJsonObject{{u"sourceID"_s, u"source-1"_s}, {u"components"_s, QJsonArray{u"m%1.mkv"_s.arg(i)}}}},
        {u"subtitleID"_s, u"sub-%1"_s.arg(i)},
    };
}

TEST(SavedSubtitleChoicesTest, TheDocumentRecordsAndTheirOrder)
{
    const QJsonObject item = choiceEntry(0);
    struct Case {
        const char* what;
        QByteArray data;
        Outcome outcome;
    };
    // These choices share the count limit, the version rule and the locator rules with the queue.
    // A media id may occur once even when the two subtitle ids differ, because an item has one
    // choice.
    const Case cases[] = {
        {"1000 choices", document(entries(1000, choiceEntry)), std::monostate{}},
        {"1001 choices", document(entries(1001, choiceEntry)), MediaLibraryError::tooManyItems},
        {"a subtitle id of 96 bytes", document({with(item, u"subtitleID"_s, QString(96, u's'))}), std::monostate{}},
        {"a subtitle id of 97 bytes", document({with(item, u"subtitleID"_s, QString(97, u's'))}), MediaLibraryError::invalidArguments},
        {"a repeated media id", document({item, with(item, u"subtitleID"_s, u"x"_s)}), MediaLibraryError::invalidArguments},
        {"version 2", document({item}, 2), MediaLibraryError::invalidArguments},
        {"no subtitle id", document({with(item, u"subtitleID"_s, QJsonValue::Undefined)}), SavedDataError::unreadable},
        {"a hidden component", document({withLocator(item, {u".m.mkv"_s})}), MediaLibraryError::invalidArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { SubtitlePreferencePersistence::load(c.data); }), c.outcome);
    }

    // Records: ascending media ids whatever the order of edits; no subtitle or no locator: left out.
    QMap<QString, QString> preferences;
    QMap<QString, MediaLocator> locators;
    // The ids come in the order c, a, b to show that the result does not follow insertion.
    // item-empty has a locator but no subtitle, and item-lost has a subtitle but no locator, so
    // each is left out for one reason alone.
    for (const QString& id : {u"item-c"_s, u"item-a"_s, u"item-b"_s, u"item-empty"_s, u"item-lost"_s}) {
        preferences.insert(id, id == u"item-empty"_s ? QString() : u"sub-"_s + id);
        if (id != u"item-lost"_s)
            locators.insert(id, {u"source-1"_s, {id + u".mkv"_s}});
    }
    // An item without a locator is skipped here, whereas QueueStorage::records refuses its whole
    // list for the same reason.
    const QList<SavedSubtitlePreference> records = SubtitleChoiceStorage::records(preferences, locators);
    QStringList order;
    for (const SavedSubtitlePreference& record : records)
        order.append(record.mediaID);
    EXPECT_EQ(order, (QStringList{u"item-a"_s, u"item-b"_s, u"item-c"_s}));
    const QByteArray data = SubtitleChoiceStorage::storableData(preferences, locators);
    EXPECT_LT(data.indexOf("item-a"), data.indexOf("item-b"));
    EXPECT_EQ(SubtitlePreferencePersistence::load(data), records);
    // The space makes the subtitle id invalid. The item gets a locator as well, because without
    // one it would be left out and its id would not be checked.
    preferences.insert(u"item-d"_s, u"bad id"_s);
    locators.insert(u"item-d"_s, {u"source-1"_s, {u"d.mkv"_s}});
    EXPECT_THROW(SubtitleChoiceStorage::storableData(preferences, locators), Failure<SubtitleChoiceStorageError>);
}

// ---- The saved subtitle attachments ------------------------------------------------------------

SubtitleAttachment attachment(int i, const QString& mediaID = u"item-1"_s)
{
    return {u"sub-%1"_s.arg(i), u"bookmark-%1"_s.arg(i), mediaID, u"source-1"_s, {u"Movies"_s, u"a.mkv"_s}};
}

TEST(SavedSubtitleAttachmentsTest, LoadingEncodingAndAddingAtTheLimits)
{
    using Error = SubtitleAttachmentStorageError;
    EXPECT_TRUE(SubtitleAttachment::load(std::nullopt).isEmpty());
    EXPECT_TRUE(SubtitleAttachment::load(QByteArray("[]")).isEmpty());
    // An attachment list is a bare array without a version, so an object is refused as unreadable,
    // while an empty array is a valid empty list.
    EXPECT_EQ(outcomeOf([] { SubtitleAttachment::load(QByteArray("{}")); }), Outcome(SavedDataError::unreadable));

    QList<SubtitleAttachment> full;
    for (int i = 0; i < 256; ++i)
        full.append(attachment(i));
    const QByteArray stored = SubtitleAttachment::encode(full);
    EXPECT_EQ(SubtitleAttachment::load(stored), full);
    QList<SubtitleAttachment> over = full;
    over.append(attachment(256));
    EXPECT_THROW(SubtitleAttachment::encode(over), Failure<Error>);
    // Encoding refuses 257 entries, so a stored value that long has to be put together as JSON to
    // show that loading refuses it too.
    QJsonArray overArray = QJsonDocument::fromJson(stored).array();
    overArray.append(overArray.first());
    EXPECT_THROW(SubtitleAttachment::load(QJsonDocument(overArray).toJson(QJsonDocument::Compact)), Failure<Error>);

    // Adding to 256: a known subtitle id replaces its entry and goes last; a new one does not fit.
    SubtitleAttachment replaced = attachment(7, u"item-2"_s);
    const QList<SubtitleAttachment> added = SubtitleAttachment::adding(replaced, full);
    EXPECT_EQ(added.size(), 256);
    EXPECT_EQ(added.last(), replaced);
    // Taking out sub-7 moves the later entries up by one, so index 7 now holds the former entry 8.
    // The total stays at 256 because the replacement is added at the end.
    EXPECT_EQ(added.at(7), attachment(8));
    // The indexes in the full list run from 0 to 255, so sub-300 is new and would make 257
    // entries.
    EXPECT_THROW(SubtitleAttachment::adding(attachment(300), full), Failure<Error>);
    // The subtitle id sub-1 occurs twice here. Adding it again must remove both old entries, not
    // just the first, and leave one at the end.
    const QList<SubtitleAttachment> twice{attachment(1), attachment(2), attachment(1, u"item-3"_s)};
    EXPECT_EQ(SubtitleAttachment::adding(attachment(1, u"item-4"_s), twice),
              (QList<SubtitleAttachment>{attachment(2), attachment(1, u"item-4"_s)}));

    // Exactly 512,000 bytes are stored, one more is refused; a stored value one byte over is
    // refused before it is parsed.
    QList<SubtitleAttachment> one{attachment(0)};
    // The encoded size with a short media id. Each added x is one byte and needs no escape, so
    // lengthening the id by the difference meets the limit exactly.
    const qsizetype base = SubtitleAttachment::encode(one).size();
    one.first().mediaID += QString(SubtitleAttachment::maximumBytes - base, u'x');
    const QByteArray atLimit = SubtitleAttachment::encode(one);
    EXPECT_EQ(atLimit.size(), SubtitleAttachment::maximumBytes);
    EXPECT_EQ(SubtitleAttachment::load(atLimit), one);
    one.first().mediaID += u'x';
    EXPECT_THROW(SubtitleAttachment::encode(one), Failure<Error>);
    // The added space would leave the JSON valid and the list unchanged, so the refusal rests on
    // the length alone.
    EXPECT_THROW(SubtitleAttachment::load(atLimit + ' '), Failure<Error>);

    QJsonObject object = QJsonDocument::fromJson(SubtitleAttachment::encode({attachment(0)})).array().first().toObject();
    object[u"future"_s] = 1;
    // An unknown key is ignored and the indented form is accepted, but the missing bookmark id
    // below makes the value unreadable. That error is a SavedDataError, while going past a limit
    // gives the storage error.
    EXPECT_EQ(SubtitleAttachment::load(QJsonDocument(QJsonArray{object}).toJson()), QList{attachment(0)});
    object.remove(u"bookmarkID"_s);
    EXPECT_THROW(SubtitleAttachment::load(QJsonDocument(QJsonArray{object}).toJson()), Failure<SavedDataError>);
}

} // namespace
} // namespace corvane::test
