/*
 * Builds the model behind the GUI, which owns the library, server, preparation, thumbnail and VLC
 * services and turns their reports into published fields with change signals. The constructor
 * reads saved settings straight into the fields, then installs callbacks and signal connections.
 * Service callbacks do not touch the model directly: they post to the GUI thread, where a QPointer
 * check comes first and the service's current state is then read. The destructor removes the
 * callbacks, cancels tasks, drops connections, stops the network monitor and finally releases the
 * waiting coroutines.
 */
#include "Corvane/model/AppModel.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/model/ConnectionChecker.h"
#include "Corvane/model/ItemStateWatch.h"
#include "Corvane/model/LevelWatch.h"
#include "Corvane/model/NetworkRecoveryMonitor.h"
#include "Corvane/platform/ComputerName.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/platform/XdgFolders.h"
#include "Corvane/model/SavedStateWriter.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoreApplication>
#include <QFutureInterface>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace corvane {
namespace {

// Posts a call to the GUI thread's event loop; callers are services' own threads.
template <typename Call>
void onGUIThread(Call call)
{
    // The receiver is the application, not the model, so a posted call still runs after the model
    // is gone. Calls that need the model therefore carry a QPointer and test it. The queued
    // connection defers the call even when the caller is already on the GUI thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

// Keeps the address of defaults, not a copy, so the object passed in must outlive the VlcRemote
// built from the result.
VlcRemote::Dependencies remoteDependencies(vossik::UserDefaults& defaults, const AppModel::Environment& environment)
{
    VlcRemote::Dependencies dependencies;
    dependencies.defaults = &defaults;
    dependencies.openStore = environment.openPairingStore;
    // The first window does not wait for the Secret Service.
    dependencies.readSavedPairingInBackground = true;
    return dependencies;
}

// Lowers the model's count of preview requests when the last copy of it goes: after the
// preview's future ended, whether it succeeded, failed or was cancelled.
struct PreviewRequestEnd {
    QPointer<AppModel> model;
    // Copies of this object are shared through a shared_ptr, so the destructor runs once per
    // request, on whichever thread drops the last reference. That is why it posts the change
    // instead of making it here.
    ~PreviewRequestEnd()
    {
        // The capture copies the QPointer because this object is gone by the time the call runs.
        // The floor of 0 keeps the published count from going negative.
        onGUIThread([model = model] {
            if (model)
                model->setPreviewRequests(std::max(model->previewRequests() - 1, 0));
        });
    }
};

} // namespace

// The environment is moved into m_environment first, so everything later must read the member, not
// the parameter. Members are initialized in the order the class declares them, so the library,
// server, helpers and defaults must be declared before the services that take them by reference.
// The storage limit is widened to qint64 before the shift: a limit of 8 would give 8 << 30 =
// 8589934592 bytes, too large for a 32-bit int.
AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent),
      m_environment(std::move(environment)),
      m_defaults(QString::fromLatin1(platform::applicationIdentifier)),
      m_computerName(platform::computerName()),
      m_sourceAccess(std::make_unique<SourceAccess>(sourceBookmarksFile)),
      m_favoriteAccess(std::make_unique<SourceAccess>(favoriteBookmarksFile)),
      m_subtitleAccess(std::make_unique<SourceAccess>(subtitleBookmarksFile)),
      m_companionAccess(std::make_unique<SourceAccess>(companionFolderBookmarksFile)),
      m_remote(std::make_unique<VlcRemote>(remoteDependencies(m_defaults, m_environment))),
      m_vossik(std::make_unique<VossikService>(m_environment.vossik)),
      m_library(std::make_unique<MediaLibrary>()),
      m_thumbnails(std::make_shared<ThumbnailService>(*m_library, std::make_unique<MediaHelpers>(), m_defaults)),
      m_server(std::make_unique<MediaServer>(*m_library, friendlyName(m_computerName), serverUUID(m_defaults),
                                             false, true)),
      m_preparationHelpers(m_environment.preparationTools.isEmpty()
                               ? std::make_unique<MediaHelpers>()
                               : std::make_unique<MediaHelpers>(m_environment.preparationTools)),
      m_preparation(std::make_unique<MediaPreparation>(*m_library, *m_server, *m_preparationHelpers, QString(),
                                                       qint64(savedStorageLimitGiB(m_defaults)) << 30)),
      m_preparedStorageLimitGiB(savedStorageLimitGiB(m_defaults)),
      m_fileQueue(std::make_unique<SerialQueue>(fileQueueLabel))
{
    // Initial values: no change reaction runs and nothing is written back.
    m_keepMacAwake = m_defaults.boolValue(keepAwakeKey, false);
    m_selectedAddress = m_defaults.string(networkAddressKey);
    // The history reads leniently: a value that is not data counts as none.
    const QVariant history = m_defaults.object(historyKey);
    m_history = PlaybackHistory(history.typeId() == QMetaType::QByteArray ? std::optional(history.toByteArray())
                                                                          : std::nullopt);
    // Filled from the history just read, by plain assignment, so that the list is there before
    // anything is connected to the model.
    m_continueWatching = m_history.entries();
    m_savedState = std::make_unique<SavedStateWriter>(m_defaults);
    // A backend supplied by the environment wins. The system backend is created only without one,
    // and gets the reader and writer of the saved restore tokens.
    m_mirrorBackend = m_environment.mirrorBackend ? m_environment.mirrorBackend
                                                  : MirrorCaptureBackend::system(mirrorRestoreTokens(m_defaults));
    // Made here, so its reading thread belongs to the network namespace the model is made in.
    m_networkRecovery = std::make_unique<NetworkRecoveryMonitor>(
        m_environment.systemBus.value_or(QDBusConnection::systemBus()));
    // Without a value from the environment, the monitor keeps its own debounce setting.
    if (m_environment.networkDebounce)
        m_networkRecovery->setDebounce(*m_environment.networkDebounce);
    m_networkRetryPauses = m_environment.networkRetryPauses;
    if (m_networkRetryPauses.empty()) {
        using namespace std::chrono_literals;
        // Used only when the environment gives an empty list. The first pause is zero, and the
        // seven together come to 60 seconds.
        m_networkRetryPauses = {0s, 1s, 2s, 4s, 8s, 15s, 30s};
    }
    configureServices();
    configureConnectionCheck();
    configurePlaybackFeatures();
    m_levelWatch = std::make_unique<LevelWatch>();
    connect(m_levelWatch.get(), &LevelWatch::changed, this, &AppModel::reloadChangedLevel);
    m_itemWatch = std::make_unique<ItemStateWatch>();
    connect(m_itemWatch.get(), &ItemStateWatch::changed, this, &AppModel::refreshChangedItems);
    // The store's records and issues, and the queue's rows, are what the watch follows.
    connect(m_sourceAccess.get(), &SourceAccess::recordsChanged, this, &AppModel::watchSourceStates);
    // The start's hint speaks of an empty library: the first saved source ends it.
    connect(m_sourceAccess.get(), &SourceAccess::recordsChanged, this, [this] {
        // The comparison with startHint() means that only the hint is cleared. Another message
        // that has replaced it in the meantime stays when a source is added.
        if (!m_sourceAccess->records().isEmpty() && m_statusMessage == startHint())
            setStatusMessage({});
    });
    connect(m_sourceAccess.get(), &SourceAccess::issuesChanged, this, &AppModel::watchSourceStates);
    connect(m_favoriteAccess.get(), &SourceAccess::recordsChanged, this, &AppModel::watchFavoriteStates);
    connect(m_favoriteAccess.get(), &SourceAccess::issuesChanged, this, &AppModel::watchFavoriteStates);
    // Connected after the initial values are set, so building the model does not trigger this
    // reaction; later queue changes made through setQueueRows do.
    connect(this, &AppModel::queueRowsChanged, this, &AppModel::watchQueueStates);
}

// The order matters. Callbacks and connections go while the services still exist, because those
// are destroyed with the members after this body. The waiting coroutines are taken out of the
// member and resumed through the application's event loop, so they continue after this destructor
// has returned rather than inside it.
AppModel::~AppModel()
{
    // Reports that start from now on find no callback; those already under way hold only a
    // QPointer, which is cleared once this object is gone.
    m_preparation->setOnStateChange({});
    m_preparation->setOnStorageChange({});
    m_server->setOnStatusChange({});
    m_mirrorMonitor.cancel();
    m_playbackTask.cancel();
    // The services are released after this body: none of their signals may reach the model
    // while its members go.
    for (const QMetaObject::Connection& observation : std::as_const(m_observations))
        disconnect(observation);
    m_networkRecovery->stop();
    // Parked callers go on from the event loop and end, finding no model.
    for (const std::coroutine_handle<> waiter : std::exchange(m_idleWaiters, {}))
        onGUIThread([waiter] { waiter.resume(); });
}

// A computer called "Den" gives "Corvane — Den"; an empty name gives "Corvane — Computer" through
// friendlyComputerName.
QString AppModel::friendlyName(const QString& computerName)
{
    return QStringLiteral("Corvane \u2014 ") + friendlyComputerName(computerName);
}

QString AppModel::friendlyComputerName(const QString& computerName)
{
    return computerName.isEmpty() ? QStringLiteral("Computer") : computerName;
}

// Returns the stored identifier, or makes one when the stored text is empty. Saving it before
// returning lets the next start find the same value, so the server keeps its identity between
// runs.
QString AppModel::serverUUID(vossik::UserDefaults& defaults)
{
    QString uuid = defaults.string(serverUUIDKey);
    if (uuid.isEmpty())
        uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Written on every start, so a value read is written back unchanged.
    defaults.set(serverUUIDKey, uuid);
    return uuid;
}

// Returns a reader and a writer that share one dictionary in the defaults, with an entry per kind
// of source. Both are self-contained closures and may be kept longer than the object passed in.
MirrorRestoreTokens AppModel::mirrorRestoreTokens(const vossik::UserDefaults& defaults)
{
    // Kinds other than window share the "display" entry. These names are the keys of the saved
    // dictionary, so changing one would orphan the tokens already stored under it.
    const auto name = [](MirrorSource::Kind kind) {
        return kind == MirrorSource::Kind::window ? QStringLiteral("window") : QStringLiteral("display");
    };
    // A separate object for the same domain, copied into both closures, so neither refers to the
    // caller's defaults.
    vossik::UserDefaults store(defaults.domain());
    return MirrorRestoreTokens {
        [store, name](MirrorSource::Kind kind) {
            // A missing dictionary and a missing entry both come out as an empty string, so the
            // caller sees one form of "no token".
            return store.dictionary(mirrorRestoreTokensKey).value_or(QVariantMap()).value(name(kind)).toString();
        },
        [store, name](MirrorSource::Kind kind, const QString& token) mutable {
            // The whole dictionary is read, changed and written back, so saving a window token
            // leaves the display token in place. An empty token removes the entry instead of
            // storing an empty text.
            QVariantMap tokens = store.dictionary(mirrorRestoreTokensKey).value_or(QVariantMap());
            if (token.isEmpty())
                tokens.remove(name(kind));
            else
                tokens.insert(name(kind), token);
            store.set(mirrorRestoreTokensKey, tokens);
        },
    };
}

int AppModel::savedStorageLimitGiB(const vossik::UserDefaults& defaults)
{
    // Only a stored integer counts: the text "50" is not a choice the Settings window made.
    const QVariant stored = defaults.object(storageLimitKey);
    // A stored double, boolean or text fails this test and yields the default.
    const bool integer = stored.typeId() == QMetaType::LongLong || stored.typeId() == QMetaType::Int;
    if (!integer)
        return defaultStorageLimitGiB;
    // Compared at 64 bits and narrowed only after a match. Narrowing first could turn 4294967304
    // (2^32 + 8) into 8 and let it pass as a small number.
    const qint64 value = stored.toLongLong();
    const auto& choices = storageLimitChoicesGiB;
    return std::find(std::begin(choices), std::end(choices), value) != std::end(choices) ? int(value)
                                                                                          : defaultStorageLimitGiB;
}

void AppModel::configureServices()
{
    // The callbacks below capture this weak pointer, so they neither keep the model alive nor use
    // it after its end. It is tested inside the posted call, on the thread where the model lives.
    const QPointer<AppModel> self(this);

    m_server->setOnStatusChange([self](const MediaServerStatus&) {
        // Only a trigger: the GUI thread reads the server's current state itself, so an older
        // state is never published after a newer one.
        onGUIThread([self] {
            if (self)
                self->applyServerStatus();
        });
    });

    // The live screen's routes: VLC's MPEG-TS stream and the TV browser's pages and stream.
    m_server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());

    // Captures the shared thumbnail service rather than the model, so the answer does not depend
    // on the model's lifetime and needs no trip to the GUI thread.
    m_server->setArtworkRevision([thumbnails = m_thumbnails](const ResolvedMedia& media,
                                                             const QList<MediaArtwork>& artwork) {
        return thumbnails->artworkRevision(media, artwork);
    });

    m_preparation->setOnStateChange([self](const PreparationState&) {
        onGUIThread([self] {
            if (self)
                self->applyPreparationState();
        });
    });

    // The reported state is ignored, as with the server status: the posted call asks the
    // preparation service for its storage when it runs, so a delayed call still applies the
    // current figures.
    m_preparation->setOnStorageChange([self](const PreparedStorageState&) {
        onGUIThread([self] {
            if (self)
                self->applyPreparedStorage(self->m_preparation->storage());
        });
    });

    // The preview is made even when the model is gone; only the count needs the model.
    m_server->setThumbnailProvider([self, thumbnails = m_thumbnails](const ResolvedMedia& media) {
        onGUIThread([self] {
            if (self)
                self->setPreviewRequests(self->previewRequests() + 1);
        });
        // Created after the increase has been posted, so the matching decrease is queued behind
        // it. With no other requests, the count goes 0, 1, 0; in the reverse order the floor at 0
        // would swallow the decrease and leave the count at 1.
        auto end = std::make_shared<PreviewRequestEnd>();
        end->model = self;
        // An exception thrown before a future exists is handed over inside one, so the server
        // meets a single form of failure. The local reference to end is dropped on return, which
        // lets the count fall here too.
        try {
            return thumbnails->thumbnail(media, end);
        } catch (...) {
            QFutureInterface<std::optional<ThumbnailResult>> failed;
            failed.reportStarted();
            failed.reportException(std::current_exception());
            // Without this the future would never count as finished, and whoever waits on it would
            // keep waiting.
            failed.reportFinished();
            return failed.future();
        }
    });
}

void AppModel::applyServerStatus()
{
    // One snapshot feeds the four fields, so they describe the same moment. updateActivity()
    // follows once they are set.
    const MediaServerStatus status = m_server->status();
    setIsSharing(status.isRunning);
    setActiveStreams(status.activeStreams);
    setBytesSent(status.bytesSent);
    setDiscoveryWarning(status.discoveryWarning);
    updateActivity();
}

// ---- Published fields ------------------------------------------------------------------------

void AppModel::setNowPlayingItemID(std::optional<QString> value)
{
    // The setters in this section follow one pattern: publish receives the field, the new value
    // and the field's change signal. Assigning a field directly, as the constructor does, bypasses
    // that signal.
    publish(m_nowPlayingItemID, std::move(value), &AppModel::nowPlayingItemIDChanged);
}

void AppModel::setNowPlayingTitle(QString value)
{
    publish(m_nowPlayingTitle, std::move(value), &AppModel::nowPlayingTitleChanged);
}

void AppModel::setLastSentItemID(std::optional<QString> value)
{
    // Must come before publish, which is handed the value by move and may leave it empty. It also
    // means the name is already updated when lastSentItemIDChanged is emitted.
    m_lastSentItemName.sent(value, m_rows, m_queueRows);
    publish(m_lastSentItemID, std::move(value), &AppModel::lastSentItemIDChanged);
}

void AppModel::setQueueRows(QList<corvane::LibraryRow> value)
{
    // The change signal also leads to watchQueueStates, through the connection made in the
    // constructor, so a new queue is watched without a separate call.
    publish(m_queueRows, std::move(value), &AppModel::queueRowsChanged);
}

void AppModel::setContinueWatching(QList<corvane::PlaybackHistoryEntry> value)
{
    publish(m_continueWatching, std::move(value), &AppModel::continueWatchingChanged);
}

void AppModel::setSelectedSubtitles(QList<corvane::MediaSubtitle> value)
{
    publish(m_selectedSubtitles, std::move(value), &AppModel::selectedSubtitlesChanged);
}

void AppModel::setSelectedSubtitleID(QString value)
{
    publish(m_selectedSubtitleID, std::move(value), &AppModel::selectedSubtitleIDChanged);
}

void AppModel::setSelectedReadiness(std::optional<corvane::SeekReadiness> value)
{
    publish(m_selectedReadiness, std::move(value), &AppModel::selectedReadinessChanged);
}

void AppModel::setPreparedStorage(std::optional<corvane::PreparedStorageState> value)
{
    publish(m_preparedStorage, std::move(value), &AppModel::preparedStorageChanged);
}

void AppModel::setCheckingConnection(bool value)
{
    publish(m_checkingConnection, std::move(value), &AppModel::checkingConnectionChanged);
}

void AppModel::setShowConnectionCheck(bool value)
{
    publish(m_showConnectionCheck, std::move(value), &AppModel::showConnectionCheckChanged);
}

void AppModel::setShowSubtitles(bool value)
{
    publish(m_showSubtitles, std::move(value), &AppModel::showSubtitlesChanged);
}

void AppModel::setCompanionFolderIDs(QMap<QString, QString> value)
{
    publish(m_companionFolderIDs, std::move(value), &AppModel::companionFolderIDsChanged);
}

void AppModel::setSidebarSelection(std::optional<QString> value)
{
    publish(m_sidebarSelection, std::move(value), &AppModel::sidebarSelectionChanged);
}

void AppModel::setShowTVInspector(bool value)
{
    publish(m_showTVInspector, std::move(value), &AppModel::showTVInspectorChanged);
}

void AppModel::setPlaybackSetupItem(std::optional<corvane::LibraryRow> value)
{
    publish(m_playbackSetupItem, std::move(value), &AppModel::playbackSetupItemChanged);
}

void AppModel::setShowMirroring(bool value)
{
    publish(m_showMirroring, std::move(value), &AppModel::showMirroringChanged);
}

void AppModel::setMirrorStarting(bool value)
{
    publish(m_mirrorStarting, std::move(value), &AppModel::mirrorStartingChanged);
}

void AppModel::setMirrorActive(bool value)
{
    publish(m_mirrorActive, std::move(value), &AppModel::mirrorActiveChanged);
}

void AppModel::setMirrorMessage(QString value)
{
    publish(m_mirrorMessage, std::move(value), &AppModel::mirrorMessageChanged);
}

void AppModel::setMirrorReceiverStatus(QString value)
{
    publish(m_mirrorReceiverStatus, std::move(value), &AppModel::mirrorReceiverStatusChanged);
}

void AppModel::setFolders(QList<corvane::FolderLocation> value)
{
    publish(m_folders, std::move(value), &AppModel::foldersChanged);
}

void AppModel::setInterfaces(QList<corvane::NetworkInterface> value)
{
    publish(m_interfaces, std::move(value), &AppModel::interfacesChanged);
}

void AppModel::setSelectedAddress(QString value)
{
    // Unlike setKeepMacAwake, this setter does not itself write the choice to the defaults that
    // the constructor reads it from.
    publish(m_selectedAddress, std::move(value), &AppModel::selectedAddressChanged);
}

void AppModel::setFireTVNetworkRevision(std::optional<QUuid> value)
{
    publish(m_fireTVNetworkRevision, std::move(value), &AppModel::fireTVNetworkRevisionChanged);
}

void AppModel::setIsSharing(bool value)
{
    publish(m_isSharing, std::move(value), &AppModel::isSharingChanged);
}

void AppModel::setSharingRequested(bool value)
{
    publish(m_sharingRequested, std::move(value), &AppModel::sharingRequestedChanged);
}

void AppModel::setMediaLibraryRequested(bool value)
{
    publish(m_mediaLibraryRequested, std::move(value), &AppModel::mediaLibraryRequestedChanged);
}

void AppModel::setStoppingSharing(bool value)
{
    publish(m_stoppingSharing, std::move(value), &AppModel::stoppingSharingChanged);
}

void AppModel::setIsBusy(bool value)
{
    publish(m_isBusy, std::move(value), &AppModel::isBusyChanged);
}

void AppModel::setActiveStreams(int value)
{
    publish(m_activeStreams, std::move(value), &AppModel::activeStreamsChanged);
}

void AppModel::setBytesSent(quint64 value)
{
    publish(m_bytesSent, std::move(value), &AppModel::bytesSentChanged);
}

void AppModel::setPreviewRequests(int value)
{
    // Callers compute the new count from previewRequests(), a read followed by a write. This holds
    // together because both the increase and the decrease are posted to the GUI thread and run
    // there one after the other.
    publish(m_previewRequests, std::move(value), &AppModel::previewRequestsChanged);
}

void AppModel::setDiscoveryWarning(std::optional<QString> value)
{
    publish(m_discoveryWarning, std::move(value), &AppModel::discoveryWarningChanged);
}

void AppModel::setLocalNetworkAccessDenied(bool value)
{
    publish(m_localNetworkAccessDenied, std::move(value), &AppModel::localNetworkAccessDeniedChanged);
}

void AppModel::setPreparationStatus(QString value)
{
    publish(m_preparationStatus, std::move(value), &AppModel::preparationStatusChanged);
}

void AppModel::setPreparationProgress(std::optional<double> value)
{
    publish(m_preparationProgress, std::move(value), &AppModel::preparationProgressChanged);
}

void AppModel::setPreparationMessage(QString value)
{
    publish(m_preparationMessage, std::move(value), &AppModel::preparationMessageChanged);
}

void AppModel::setPreparationItemID(std::optional<QString> value)
{
    publish(m_preparationItemID, std::move(value), &AppModel::preparationItemIDChanged);
}

void AppModel::setSelectedStreamIsPrepared(std::optional<bool> value)
{
    publish(m_selectedStreamIsPrepared, std::move(value), &AppModel::selectedStreamIsPreparedChanged);
}

void AppModel::setPlayWhenPreparationFinishes(bool value)
{
    publish(m_playWhenPreparationFinishes, std::move(value), &AppModel::playWhenPreparationFinishesChanged);
}

void AppModel::setNotice(std::optional<QString> value)
{
    publish(m_notice, std::move(value), &AppModel::noticeChanged);
}

void AppModel::setStatusMessage(QString value)
{
    publish(m_statusMessage, std::move(value), &AppModel::statusMessageChanged);
}

// Publishes the choice, saves it and then updates the activity. The constructor sets the field
// directly instead, so loading the saved value does not write it back.
void AppModel::setKeepMacAwake(bool value)
{
    publish(m_keepMacAwake, std::move(value), &AppModel::keepMacAwakeChanged);
    // Reading value after the std::move above is fine for a bool, since moving one merely copies
    // it. A setter for a string or list would have to save before publishing.
    m_defaults.set(keepAwakeKey, value);
    updateActivity();
}

} // namespace corvane
