// libFuzzer target: the saved playback values of the user's property list, which another copy
// of the program, an older one or a hand edit may have written. Each reader either refuses the
// value with its own errors or gives records that stay within their limits and are written
// out and read back unchanged (after one round, which settles unpaired surrogates); the saved
// queue's two readers agree wherever the direct one reads.
#include "Corvane/common/Error.h"
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/PlaybackHistory.h"
#include "Corvane/model/SavedJSON.h"
#include "Corvane/model/SavedPlaybackRecords.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

namespace {

template <typename Read, typename Write>
void roundTrip(Read read, Write write, const QByteArray& data)
{
    try {
        const QByteArray first = write(read(data));
        check(write(read(first)) == first);
    } catch (const Failure<MediaLibraryError>& failure) {
        check(failure.code() == MediaLibraryError::invalidArguments || failure.code() == MediaLibraryError::tooManyItems);
    } catch (const Failure<SavedDataError>&) {
    } catch (const Failure<SubtitleAttachmentStorageError>&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray value(reinterpret_cast<const char*>(data), qsizetype(size));

    const PlaybackHistory history(value);
    check(history.entries().size() <= PlaybackHistory::maximumEntries);
    for (const PlaybackHistoryEntry& entry : history.entries())
        check(PlaybackHistory::isValid(entry));
    const std::optional<QByteArray> written = history.encodedData();
    check(written && written->size() <= PlaybackHistory::maximumBytes);
    check(PlaybackHistory(written).encodedData() == PlaybackHistory(PlaybackHistory(written).encodedData()).encodedData());

    // The saved queue's direct reader gives nothing or exactly what the QJsonDocument reader gives.
    if (const std::optional<PlaybackQueuePersistence::Document> direct = PlaybackQueuePersistence::readDirectly(value)) {
        try {
            check(*direct == PlaybackQueuePersistence::readDecoded(value));
        } catch (const Failure<SavedDataError>&) {
            check(false);
        }
    }
    roundTrip([](const QByteArray& d) { return PlaybackQueuePersistence::load(d); },
              [](const QList<SavedQueueItem>& items) { return PlaybackQueuePersistence::encode(items); }, value);
    roundTrip([](const QByteArray& d) { return SubtitlePreferencePersistence::load(d); },
              [](const QList<SavedSubtitlePreference>& items) { return SubtitlePreferencePersistence::encode(items); },
              value);
    roundTrip([](const QByteArray& d) { return SubtitleAttachment::load(d); },
              [](const QList<SubtitleAttachment>& list) { return SubtitleAttachment::encode(list); }, value);
    return 0;
}
