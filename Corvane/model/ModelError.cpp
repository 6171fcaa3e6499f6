/*
 * Turns failures of the model's operations into sentences to show the user. The sentence()
 * overloads are picked by enum type and map each value to fixed text. userSentence() starts from
 * an exception whose type is not known yet, recovers that type by rethrowing it, and asks the
 * failure for its own sentence. Types it does not list are passed on to userDescription().
 */
#include "Corvane/model/ModelError.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/BookmarkStore.h"
#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/model/SavedJSON.h"
#include "Corvane/model/SavedPlaybackRecords.h"
#include "Corvane/server/net/StreamingError.h"

namespace corvane {

QString sentence(SourceRemovalError error)
{
    // The switch has no default, so a compiler that checks enum switches can point out a value
    // added without a sentence. A value outside the enum ends in the empty text below.
    switch (error) {
    case SourceRemovalError::stillStreaming:
        return QStringLiteral("Playback is still finishing. Try removing this item again in a moment.");
    case SourceRemovalError::duplicate:
        return QStringLiteral("This item is already shared by another saved source. Remove the duplicate or choose a "
                              "different item.");
    }
    return {};
}

QString sentence(MirrorStartError error)
{
    switch (error) {
    case MirrorStartError::noVideo:
        return QStringLiteral("The selected source did not produce live video. Try another source or a lower quality.");
    case MirrorStartError::connectionChanged:
        return QStringLiteral("The network or VLC connection changed. Reconnect and start mirroring again.");
    case MirrorStartError::receiverInUse:
        return QStringLiteral("Corvane is sharing with another TV. Stop Sharing before switching TVs.");
    }
    return {};
}

QString sentence(QueueLocateError error)
{
    switch (error) {
    case QueueLocateError::alreadyQueued:
        return QStringLiteral("This file already has a position in the queue.");
    case QueueLocateError::positionChanged:
        return QStringLiteral("The queue changed while the file was being located. Locate it again.");
    }
    return {};
}

QString sentence(CompanionFolderError error)
{
    switch (error) {
    case CompanionFolderError::notSaved:
        return QStringLiteral("Access to nearby subtitles and artwork could not be saved.");
    // The text promises that the saved data is unchanged, so this value fits only where nothing
    // has been written over it.
    case CompanionFolderError::notLoaded:
        return QStringLiteral("Saved nearby-file access could not be read. Its data has been kept unchanged.");
    // The same cause as SourceRemovalError::stillStreaming, but the advice names a different
    // action to retry, so the two texts stay separate.
    case CompanionFolderError::stillStreaming:
        return QStringLiteral("Playback is still finishing. Try allowing nearby-file access again in a moment.");
    }
    return {};
}

// The pointer must hold an exception, since rethrowing a null one is undefined behaviour.
QString userSentence(const std::exception_ptr& error)
{
    try {
        // An exception_ptr does not reveal its type; throwing it again lets the handlers below
        // select by type.
        std::rethrow_exception(error);
    } catch (const Failure<SourceRemovalError>& failure) {
        return failure.sentence();
    } catch (const Failure<MirrorStartError>& failure) {
        return failure.sentence();
    } catch (const Failure<QueueLocateError>& failure) {
        return failure.sentence();
    } catch (const Failure<CompanionFolderError>& failure) {
        return failure.sentence();
    } catch (const Failure<StreamingError>& failure) {
        return failure.sentence();
    } catch (const Failure<MediaPreparationError>& failure) {
        return failure.sentence();
    } catch (const Failure<SavedDataError>& failure) {
        // Each Failure<...> is a separate class, so each error enum needs its own handler. A new
        // enum without one lands in the last handler and gets its text from userDescription().
        return failure.sentence();
    } catch (const Failure<QueueStorageError>& failure) {
        return failure.sentence();
    } catch (const Failure<SubtitleChoiceStorageError>& failure) {
        return failure.sentence();
    } catch (const Failure<SubtitleAttachmentStorageError>& failure) {
        return failure.sentence();
    } catch (...) {
    }
    // The library's and the bookmark stores' failures.
    return userDescription(error);
}

} // namespace corvane
