// The saved playback state: building and encoding the records of a 1000-row queue; reading a
// 4 MiB saved queue beside python3's json module on the same bytes; and saveHistory() with all
// four saved values at full size in the property list, split into the GUI thread's part
// (encoding and handing over) and the writer's (the verified write of the whole file); and the
// full history read as the program reads it (QJsonDocument) beside simdjson's on-demand API
// (which reads the saved queue), rounds taking turns, the records compared. Prints figures;
// never fails on a number.
//
// Run: build/ci/bench/model/bench_saved_state [rounds]

#include "BenchTiming.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/model/PlaybackHistory.h"
#include "Corvane/model/SavedJSON.h"
#include "Corvane/model/SavedPlaybackRecords.h"
#include "maker-framework/VossikSecurity.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

#include <simdjson.h>

using namespace corvane;
using namespace corvane::bench;
using namespace Qt::Literals::StringLiterals;

namespace {

void print(const char* what, const std::vector<double>& times)
{
    const Summary s = summarize(times);
    std::printf("%-44s median %8.2f ms   p95 %8.2f ms   (%zu rounds)\n", what, s.median, s.p95, times.size());
}

// The number is written in base 16 and padded with zeros to 32 digits, so 255 ends in "ff" after
// thirty zeros. The fixed width gives ids of equal length whose text order is their numeric order.
QString itemID(int i)
{
    return u"item-%1"_s.arg(i, 32, 16, QChar(u'0'));
}

// Queue rows whose document comes close to the 4 MiB limit.
QList<LibraryRow> queueRows(QMap<QString, MediaLocator>& locators)
{
    QList<LibraryRow> rows;
    for (int i = 0; i < 1000; ++i) {
        const QString id = itemID(i);
        rows.append({id, u"source-1"_s, QString(1000, u'n') + QString::number(i), false, u"video/x-matroska"_s, 1 << 30, {}});
        // Eleven folder names of 255 characters make 2805 per row; with the 1000-character name
        // above, a row carries some 3.8 KB, and 1000 rows about 3.8 MB before ids and JSON syntax.
        // The folder names are the same in each row; only the file name differs.
        locators.insert(id, {u"source-1"_s, QStringList(11, QString(255, u'c')) << u"movie-%1.mkv"_s.arg(i)});
    }
    return rows;
}

// The history's entries as our reader takes them (the same calls as PlaybackHistory's).
QList<PlaybackHistoryEntry> ourHistory(const QByteArray& data)
{
    const QJsonArray array = savedjson::parseArray(data);
    QList<PlaybackHistoryEntry> entries;
    entries.reserve(array.size());
    for (const QJsonValue& element : array) {
        const QJsonObject object = savedjson::object(element);
        // The values are matched to the entry's members by position. The three numbers stand side
        // by side with one type, so swapping two would still compile and show up only as differing
        // records in compareReaders().
        entries.append({savedjson::string(object, "mediaID"_L1), savedjson::string(object, "sourceID"_L1),
                        savedjson::string(object, "name"_L1), savedjson::string(object, "originalETag"_L1),
                        savedjson::number(object, "positionSeconds"_L1), savedjson::number(object, "durationSeconds"_L1),
                        savedjson::number(object, "updatedAt"_L1),
                        savedjson::optionalStrings(object, "sourceRelativeComponents"_L1)});
    }
    return entries;
}

// The same records read through simdjson's on-demand API (it throws on a malformed document or
// a member of another type).
namespace viaSimdjson {

using namespace simdjson;

// The view points into memory the parser owns and reuses for its next document. fromUtf8() copies
// the text out, so the entries stay valid after that.
QString text(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

QStringList strings(ondemand::array array)
{
    QStringList out;
    for (auto element : array)
        out.append(text(element.get_string()));
    return out;
}

// Returns no list at all when anything fails, not the entries read so far. The parser comes from
// the caller so that its buffers are reused from round to round instead of being allocated for
// each document.
std::optional<QList<PlaybackHistoryEntry>> history(ondemand::parser& parser, const QByteArray& data)
{
    try {
        // simdjson reads in blocks that may run past the last byte, so it needs padding after the
        // document, which a QByteArray doesn't promise. This copy provides it, must outlive
        // `document`, and counts towards simdjson's time.
        const padded_string json(data.constData(), std::size_t(data.size()));
        // iterate() only indexes the document; values are parsed as the loops below reach them. A
        // wrong type in the last entry therefore throws after the earlier ones have been built.
        ondemand::document document = parser.iterate(json);
        QList<PlaybackHistoryEntry> out;
        for (auto element : document.get_array()) {
            PlaybackHistoryEntry entry;
            // Members are taken in the order they stand in the document, because on-demand parsing
            // moves forward through the text. A missing member leaves the entry's initial value in
            // place.
            for (auto field : element.get_object()) {
                // The key has to be taken before the value, since reading the value moves the
                // parser past it. Unescaping lets a key written with escapes match the plain names
                // below.
                const std::string_view name = field.unescaped_key();
                ondemand::value value = field.value();
                // An unknown name matches no branch, and its value is skipped when the loop
                // advances. If a name occurs twice, the later value replaces the earlier one. A
                // null sourceRelativeComponents is left unset instead of being read as an array,
                // which would throw.
                if (name == "mediaID")
                    entry.mediaID = text(value.get_string());
                else if (name == "sourceID")
                    entry.sourceID = text(value.get_string());
                else if (name == "name")
                    entry.name = text(value.get_string());
                else if (name == "originalETag")
                    entry.originalETag = text(value.get_string());
                else if (name == "positionSeconds")
                    entry.positionSeconds = value.get_double();
                else if (name == "durationSeconds")
                    entry.durationSeconds = value.get_double();
                else if (name == "updatedAt")
                    entry.updatedAt = value.get_double();
                else if (name == "sourceRelativeComponents" && !value.is_null())
                    entry.sourceRelativeComponents = strings(value.get_array());
            }
            out.append(std::move(entry));
        }
        return out;
    } catch (const simdjson_error&) {
        return std::nullopt;
    }
}

} // namespace viaSimdjson

// Reads `data` with both readers, rounds taking turns, and prints both and whether their
// records agree.
template <typename Ours, typename Theirs>
void compareReaders(const char* what, int rounds, Ours ours, Theirs theirs)
{
    // `ours` returns a list and `theirs` an optional list, empty when the reader failed. Both
    // results live until the end of the round, so freeing them is in neither time.
    std::vector<double> ourTimes;
    std::vector<double> theirTimes;
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        const auto a = ours();
        ourTimes.push_back(millisecondsSince(start));
        start = Clock::now();
        const auto b = theirs();
        theirTimes.push_back(millisecondsSince(start));
        // Compared after both times are taken, so the check costs neither reader anything. An
        // empty `b` counts as a difference and is not dereferenced, and one differing round keeps
        // `same` false for the rest.
        same = same && b && *b == a;
    }
    std::printf("%s\n", what);
    print("  ours", ourTimes);
    print(same ? "  simdjson on-demand (same records)" : "  simdjson on-demand (RECORDS DIFFER)", theirTimes);
    // Below 1 means simdjson was faster: medians of 2 ms against 8 ms print 0.25.
    std::printf("  %-42s %.2f\n", "simdjson / ours (median)", summarize(theirTimes).median / summarize(ourTimes).median);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is no number, and max() lifts that, like a negative count, to
    // 1. At least one round runs, so the summaries have a time to work on.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Declared before the model, so it is destroyed after it: the folder still exists while the
    // model shuts down.
    QTemporaryDir home;
    // Set before the model is created, so that what it looks up through these variables lies in
    // the temporary folder and not in the user's own settings.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    QMap<QString, MediaLocator> locators;
    const QList<LibraryRow> rows = queueRows(locators);
    QByteArray queue;
    std::vector<double> encoding;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        // The input is the same each round, so the last result serves as the saved queue for the
        // readers, python3 and the model below.
        queue = QueueStorage::storableData(rows, locators);
        encoding.push_back(millisecondsSince(start));
    }
    std::printf("saved playback state; aims: 1000 queue rows under 16 ms, a 4 MiB parse under 100 ms, "
                "saveHistory's GUI-thread part under 2 ms\n");
    print("records + encoding of 1000 queue rows", encoding);

    queue = QByteArray(queue.constData(), queue.size()); // a fresh copy, sized to its bytes
    std::vector<double> jsonOnly;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (QJsonDocument::fromJson(queue).isNull())
            std::printf("unexpected document\n");
        jsonOnly.push_back(millisecondsSince(start));
    }
    // The reader, and beside it (rounds taking turns, so both see the same load) the same
    // document read through a QJsonDocument, as a document the simdjson reader leaves alone is.
    std::vector<double> parsing;
    std::vector<double> reading;
    std::vector<double> decoded;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (PlaybackQueuePersistence::load(queue).size() != 1000)
            std::printf("unexpected queue\n");
        parsing.push_back(millisecondsSince(start));
        start = Clock::now();
        if (!PlaybackQueuePersistence::readDirectly(queue))
            std::printf("unexpected document\n");
        reading.push_back(millisecondsSince(start));
        start = Clock::now();
        // Reading and validating are timed together, which makes this the counterpart of load()
        // and not of readDirectly() alone.
        const PlaybackQueuePersistence::Document document = PlaybackQueuePersistence::readDecoded(queue);
        PlaybackQueuePersistence::validate(document.items);
        decoded.push_back(millisecondsSince(start));
    }
    std::printf("(the saved queue holds %lld bytes)\n", qlonglong(queue.size()));
    print("PlaybackQueuePersistence::load", parsing);
    print("  of it, reading through simdjson", reading);
    print("  the same through a QJsonDocument", decoded);
    print("  QJsonDocument::fromJson alone", jsonOnly);
    // The least favourable queue: every entry in folders of its own, so no folder name is shared.
    {
        QMap<QString, MediaLocator> ownFolders;
        const QList<LibraryRow> ownRows = queueRows(ownFolders);
        for (auto it = ownFolders.begin(); it != ownFolders.end(); ++it) {
            // Eight characters replace eight, so the document keeps its size and the times compare
            // with those above. In row 255 each component now begins with "000000ff": a folder
            // name keeps 247 of its c's, and "movie-255.mkv" becomes "000000ff5.mkv".
            for (QString& component : it->components)
                component.replace(0, 8, it.key().right(8));
        }
        const QByteArray unshared = QueueStorage::storableData(ownRows, ownFolders);
        std::vector<double> times;
        std::vector<double> readingOnly;
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            if (PlaybackQueuePersistence::load(unshared).size() != 1000)
                std::printf("unexpected queue\n");
            times.push_back(millisecondsSince(start));
            start = Clock::now();
            if (!PlaybackQueuePersistence::readDirectly(unshared))
                std::printf("unexpected document\n");
            readingOnly.push_back(millisecondsSince(start));
        }
        print("  a queue of 1000 folders, nothing shared", times);
        print("    of it, reading through simdjson", readingOnly);
    }
    const QString path = home.filePath(u"queue.json"_s);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(queue);
    // Closing flushes the buffered bytes, so python3 finds the whole document when it opens the
    // path.
    file.close();
    QProcess python;
    // The script reads the file once and times only json.loads(), so neither starting the
    // interpreter nor reading the file is counted. It prints one time in milliseconds per round.
    python.start(u"python3"_s, {u"-c"_s, u"import json,sys,time\n"
                                         "data=open(sys.argv[1],'rb').read()\n"
                                         "for _ in range(int(sys.argv[2])):\n"
                                         "    t=time.perf_counter(); json.loads(data); print((time.perf_counter()-t)*1000)\n"_s,
                                path, QString::number(rounds)});
    // Without python3, or when the script fails or takes over ten minutes, the comparison is left
    // out and the bench goes on.
    if (python.waitForFinished(600000) && python.exitCode() == 0) {
        std::vector<double> times;
        for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                times.push_back(line.toDouble());
        }
        if (!times.empty())
            print("python3 json.loads, same bytes", times);
    }

    // All four values at full size in the property list, then the history saved again and again.
    AppModel::Environment environment;
    // A store that fails to open keeps the bench away from a real keychain.
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no keychain in the bench");
    };
    AppModel model(environment);
    QMap<QString, QString> preferences;
    QMap<QString, MediaLocator> choiceLocators;
    for (int i = 0; i < 1000; ++i) {
        preferences.insert(itemID(i), u"subtitle-%1"_s.arg(i));
        choiceLocators.insert(itemID(i), {u"source-1"_s, QStringList(15, QString(255, u'c'))});
    }
    QList<SubtitleAttachment> attachments;
    for (int i = 0; i < 256; ++i)
        attachments.append({u"subtitle-%1"_s.arg(i), u"bookmark-%1"_s.arg(i), itemID(i), u"source-1"_s,
                            QStringList(7, QString(250, u'c'))});
    model.storeSavedValue(AppModel::queueKey, queue, std::nullopt);
    model.storeSavedValue(AppModel::subtitlePreferencesKey, SubtitleChoiceStorage::storableData(preferences, choiceLocators),
                          std::nullopt);
    model.storeSavedValue(AppModel::subtitleAttachmentsKey, SubtitleAttachment::encode(attachments), std::nullopt);
    for (int i = 0; i < 64; ++i) {
        // Each entry carries about 8000 characters: 4000 of name, 1000 of ETag and twelve
        // components of 250. The 64 entries come to roughly 512,000.
        model.history().remember({itemID(i), u"source-1"_s, QString(4000, u'n'), QString(1000, u'e'), 100.0 + i, 3600,
                                  1000.0 + i, QStringList(12, QString(250, u'c'))},
                                 false);
    }
    // Waits for the writes queued above, so the first timed round doesn't pay for them.
    model.drainSavedState();

    std::vector<double> guiThread;
    std::vector<double> writer;
    for (int i = 0; i < rounds; ++i) {
        // The ids cycle through the 64 already remembered, so round 64 is back at item 0. Position
        // and time stamp change with each round (round 5 has 250 s and 2005), and the stamps are
        // later than the 1063 the setup ended on. This step stays outside the timing.
        model.history().remember({itemID(i % 64), u"source-1"_s, QString(4000, u'n'), QString(1000, u'e'),
                                  200.0 + i * 10, 3600, 2000.0 + i, QStringList(12, QString(250, u'c'))},
                                 false);
        const auto start = Clock::now();
        model.saveHistory();
        guiThread.push_back(millisecondsSince(start));
        model.drainSavedState();
        // Measured from the same start as the GUI thread's part and so including it: 1 ms there
        // and 21 ms here leave about 20 ms for the writer. Draining in each round also keeps one
        // save from waiting behind the previous one.
        writer.push_back(millisecondsSince(start));
    }
    std::printf("(property list of %lld bytes; history of %lld bytes)\n",
                qlonglong(QFileInfo(model.defaults().domain()->filePath()).size()),
                qlonglong(model.history().encodedData()->size()));
    print("saveHistory, GUI thread", guiThread);
    print("saveHistory, until the writer has written", writer);

    simdjson::ondemand::parser parser;
    // One copy of the bytes, taken after the last save, is given to both readers, so a difference
    // in the records comes from the reading.
    const QByteArray history = *model.history().encodedData();
    compareReaders("reading the full history", rounds, [&] { return ourHistory(history); },
                   [&] { return viaSimdjson::history(parser, history); });
    return 0;
}
