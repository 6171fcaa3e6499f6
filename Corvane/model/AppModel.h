#pragma once

#include "Corvane/common/SerialQueue.h"
#include "Corvane/common/TaskCancellation.h"
#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/library/MediaSubtitle.h"
#include "Corvane/library/SourceBookmark.h"
#include "Corvane/media-tools/PreparedStorageDirectory.h"
#include "Corvane/media-tools/SeekReadiness.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorOptions.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/model/ConnectionCheckReport.h"
#include "Corvane/model/FileWork.h"
#include "Corvane/model/LibraryBrowsing.h"
#include "Corvane/model/LibraryRow.h"
#include "Corvane/model/MediaDropItem.h"
#include "Corvane/model/Pasteboard.h"
#include "Corvane/model/NetworkRecoveryMonitor.h"
#include "Corvane/model/PanelClosing.h"
#include "Corvane/model/PlaybackHistory.h"
#include "Corvane/model/SavedPlaybackRecords.h"
#include "Corvane/model/SentItemName.h"
#include "Corvane/model/SharingStartResult.h"
#include "Corvane/model/TVPlaybackIntent.h"
#include "Corvane/model/UnavailablePlaybackItem.h"
#include "Corvane/model/VanishedItemNotice.h"
#include "Corvane/platform/LocalNetworkAccessCheck.h"
#include "Corvane/server/net/NetworkInterface.h"
#include "maker-framework/UserDefaults.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace vossik {
class VossikSecretStore;
} // namespace vossik

namespace corvane {

namespace platform {
class KeepAwake;
} // namespace platform

class ConnectionChecker;
class ItemStateWatch;
class LevelWatch;
class MediaHelpers;
class MediaLibrary;
class MirrorCaptureBackend;
struct MirrorCaptureMaking;
class MirrorSession;
class ScreenMirrorCapture;
class MediaPreparation;
class MediaServer;
class SavedStateWriter;
class SourceAccess;
class ThumbnailService;
class VlcRemote;
enum class VlcRemovalOutcome;
struct VlcPlaybackState;
struct MediaServerStatus;

// The application model: the one object on the GUI thread that owns every service of the
// program and all the state the windows show. Its published fields are Qt properties whose
// change signal is emitted on every assignment (also of an equal value), each followed by
// changed(). The model runs one long operation at a time behind the `isBusy` gate, and keeps
// blocking file and server work off the GUI thread on its serial file-work queue.
//
// Services report to the model only through callbacks installed at construction; each holds
// the model through a QPointer and touches it only from a call posted to the GUI thread, so a
// report that arrives after the model is gone does nothing.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> nowPlayingItemID READ nowPlayingItemID WRITE setNowPlayingItemID NOTIFY nowPlayingItemIDChanged)
    Q_PROPERTY(QString nowPlayingTitle READ nowPlayingTitle WRITE setNowPlayingTitle NOTIFY nowPlayingTitleChanged)
    Q_PROPERTY(std::optional<QString> lastSentItemID READ lastSentItemID WRITE setLastSentItemID NOTIFY lastSentItemIDChanged)
    Q_PROPERTY(QList<corvane::LibraryRow> queueRows READ queueRows WRITE setQueueRows NOTIFY queueRowsChanged)
    Q_PROPERTY(QList<corvane::PlaybackHistoryEntry> continueWatching READ continueWatching WRITE setContinueWatching NOTIFY continueWatchingChanged)
    Q_PROPERTY(QList<corvane::MediaSubtitle> selectedSubtitles READ selectedSubtitles WRITE setSelectedSubtitles NOTIFY selectedSubtitlesChanged)
    Q_PROPERTY(QString selectedSubtitleID READ selectedSubtitleID WRITE setSelectedSubtitleID NOTIFY selectedSubtitleIDChanged)
    Q_PROPERTY(std::optional<corvane::SeekReadiness> selectedReadiness READ selectedReadiness WRITE setSelectedReadiness NOTIFY selectedReadinessChanged)
    Q_PROPERTY(std::optional<corvane::PreparedStorageState> preparedStorage READ preparedStorage WRITE setPreparedStorage NOTIFY preparedStorageChanged)
    Q_PROPERTY(bool checkingConnection READ checkingConnection WRITE setCheckingConnection NOTIFY checkingConnectionChanged)
    Q_PROPERTY(bool showConnectionCheck READ showConnectionCheck WRITE setShowConnectionCheck NOTIFY showConnectionCheckChanged)
    Q_PROPERTY(bool showSubtitles READ showSubtitles WRITE setShowSubtitles NOTIFY showSubtitlesChanged)
    Q_PROPERTY(QMap<QString, QString> companionFolderIDs READ companionFolderIDs WRITE setCompanionFolderIDs NOTIFY companionFolderIDsChanged)
    Q_PROPERTY(QList<corvane::LibraryRow> rows READ rows WRITE setRows NOTIFY rowsChanged)
    Q_PROPERTY(QSet<QString> selectedIDs READ selectedIDs WRITE setSelectedIDs NOTIFY selectedIDsChanged)
    Q_PROPERTY(std::optional<QString> sidebarSelection READ sidebarSelection WRITE setSidebarSelection NOTIFY sidebarSelectionChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(corvane::MediaFilter filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(QList<corvane::RowComparator> sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
    Q_PROPERTY(bool showTVInspector READ showTVInspector WRITE setShowTVInspector NOTIFY showTVInspectorChanged)
    Q_PROPERTY(std::optional<corvane::LibraryRow> playbackSetupItem READ playbackSetupItem WRITE setPlaybackSetupItem NOTIFY playbackSetupItemChanged)
    Q_PROPERTY(bool showMirroring READ showMirroring WRITE setShowMirroring NOTIFY showMirroringChanged)
    Q_PROPERTY(bool mirrorStarting READ mirrorStarting WRITE setMirrorStarting NOTIFY mirrorStartingChanged)
    Q_PROPERTY(bool mirrorActive READ mirrorActive WRITE setMirrorActive NOTIFY mirrorActiveChanged)
    Q_PROPERTY(QString mirrorMessage READ mirrorMessage WRITE setMirrorMessage NOTIFY mirrorMessageChanged)
    Q_PROPERTY(QString mirrorReceiverStatus READ mirrorReceiverStatus WRITE setMirrorReceiverStatus NOTIFY mirrorReceiverStatusChanged)
    Q_PROPERTY(QList<corvane::FolderLocation> folders READ folders WRITE setFolders NOTIFY foldersChanged)
    Q_PROPERTY(QList<corvane::NetworkInterface> interfaces READ interfaces WRITE setInterfaces NOTIFY interfacesChanged)
    Q_PROPERTY(QString selectedAddress READ selectedAddress WRITE setSelectedAddress NOTIFY selectedAddressChanged)
    Q_PROPERTY(std::optional<QUuid> fireTVNetworkRevision READ fireTVNetworkRevision WRITE setFireTVNetworkRevision NOTIFY fireTVNetworkRevisionChanged)
    Q_PROPERTY(bool isSharing READ isSharing WRITE setIsSharing NOTIFY isSharingChanged)
    Q_PROPERTY(bool sharingRequested READ sharingRequested WRITE setSharingRequested NOTIFY sharingRequestedChanged)
    Q_PROPERTY(bool mediaLibraryRequested READ mediaLibraryRequested WRITE setMediaLibraryRequested NOTIFY mediaLibraryRequestedChanged)
    Q_PROPERTY(bool stoppingSharing READ stoppingSharing WRITE setStoppingSharing NOTIFY stoppingSharingChanged)
    Q_PROPERTY(bool isBusy READ isBusy WRITE setIsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(int activeStreams READ activeStreams WRITE setActiveStreams NOTIFY activeStreamsChanged)
    Q_PROPERTY(quint64 bytesSent READ bytesSent WRITE setBytesSent NOTIFY bytesSentChanged)
    Q_PROPERTY(int previewRequests READ previewRequests WRITE setPreviewRequests NOTIFY previewRequestsChanged)
    Q_PROPERTY(std::optional<QString> discoveryWarning READ discoveryWarning WRITE setDiscoveryWarning NOTIFY discoveryWarningChanged)
    Q_PROPERTY(bool localNetworkAccessDenied READ localNetworkAccessDenied WRITE setLocalNetworkAccessDenied NOTIFY localNetworkAccessDeniedChanged)
    Q_PROPERTY(QString preparationStatus READ preparationStatus WRITE setPreparationStatus NOTIFY preparationStatusChanged)
    Q_PROPERTY(std::optional<double> preparationProgress READ preparationProgress WRITE setPreparationProgress NOTIFY preparationProgressChanged)
    Q_PROPERTY(QString preparationMessage READ preparationMessage WRITE setPreparationMessage NOTIFY preparationMessageChanged)
    Q_PROPERTY(std::optional<QString> preparationItemID READ preparationItemID WRITE setPreparationItemID NOTIFY preparationItemIDChanged)
    Q_PROPERTY(std::optional<bool> selectedStreamIsPrepared READ selectedStreamIsPrepared WRITE setSelectedStreamIsPrepared NOTIFY selectedStreamIsPreparedChanged)
    Q_PROPERTY(bool playWhenPreparationFinishes READ playWhenPreparationFinishes WRITE setPlayWhenPreparationFinishes NOTIFY playWhenPreparationFinishesChanged)
    Q_PROPERTY(std::optional<QString> notice READ notice WRITE setNotice NOTIFY noticeChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool keepMacAwake READ keepMacAwake WRITE setKeepMacAwake NOTIFY keepMacAwakeChanged)
    Q_PROPERTY(int preparedStorageLimitGiB READ preparedStorageLimitGiB WRITE setPreparedStorageLimitGiB NOTIFY preparedStorageLimitGiBChanged)

public:
    static constexpr char fileQueueLabel[] = "com.vossikhq.Corvane.Library";
    static inline const QString serverUUIDKey = QStringLiteral("MediaServerUUID");
    static inline const QString storageLimitKey = QStringLiteral("PreparedStorageLimitGiB");
    static inline const QString keepAwakeKey = QStringLiteral("KeepMacAwake");
    static inline const QString networkAddressKey = QStringLiteral("NetworkAddress");
    static inline const QString historyKey = QStringLiteral("PlaybackHistory");
    static inline const QString queueKey = QStringLiteral("PlaybackQueue");
    static inline const QString subtitlePreferencesKey = QStringLiteral("SubtitlePreferenceRecords");
    static inline const QString subtitleAttachmentsKey = QStringLiteral("SubtitleAttachments");
    static inline const QString companionFoldersKey = QStringLiteral("CompanionFolders");
    // The desktop portal's restore token of the last screen and of the last window grant.
    static inline const QString mirrorRestoreTokensKey = QStringLiteral("MirrorPortalRestoreTokens");
    static constexpr int defaultStorageLimitGiB = 20;
    static constexpr int storageLimitChoicesGiB[] = {5, 10, 20, 50, 100, 200};
    // The desktop portal's restore tokens kept under mirrorRestoreTokensKey of `defaults`, as
    // "display" and "window" (any thread; the defaults' domain is shared, not borrowed).
    static MirrorRestoreTokens mirrorRestoreTokens(const vossik::UserDefaults& defaults);

    // What the program takes from its surroundings; every member has the product's default.
    struct Environment {
        // The folder of the ffmpeg and ffprobe the preparation service runs; empty: the build's tools.
        QString preparationTools;
        // Opens the store of the saved TV pairing; empty: the Secret Service item.
        std::function<std::unique_ptr<vossik::VossikSecretStore>()> openPairingStore;
        // Makes a keep-awake lock with its reason (one held while sharing, one while a screen
        // broadcast is live); empty: logind and the portal on the process's own buses.
        std::function<std::unique_ptr<platform::KeepAwake>(const QString& reason)> makeKeepAwake;
        // The screen and sound capture of mirroring; empty: the session's (the desktop portal
        // on Wayland, keeping its restore tokens in the defaults; else X11 on $DISPLAY), with
        // PulseAudio.
        std::shared_ptr<MirrorCaptureBackend> mirrorBackend;
        // The clipboard "Copy Stream URL" and "Copy Diagnostics" write to; empty: nothing can be
    // copied.
        std::shared_ptr<Pasteboard> pasteboard;
        // The bus that carries logind's sleep and wake for the network recovery; empty: the
        // process's system bus.
        std::optional<QDBusConnection> systemBus;
        // The pauses before each recovery attempt, the last repeated for good; empty: 0, 1, 2,
        // 4, 8, 15 and 30 seconds.
        std::vector<std::chrono::milliseconds> networkRetryPauses;
        // How long a returned network must stay unchanged before the recovery acts; empty: 500 ms.
        std::optional<std::chrono::milliseconds> networkDebounce;
        // The maker framework's surroundings (its preferences, the maker's host, clocks and
        // recommendation catalog); empty: the product's own.
        VossikService::Environment vossik;
    };

    // Builds every service (nothing is read from the bookmark files, nothing listens) and
    // reads the saved settings. Cannot fail.
    explicit AppModel(Environment environment = {}, QObject* parent = nullptr);
    // Releases the services; starts and cancels nothing. Reports still under way find no model.
    ~AppModel() override;

    // ---- Services ------------------------------------------------------------------------

    SourceAccess& sourceAccess() const { return *m_sourceAccess; }
    SourceAccess& favoriteAccess() const { return *m_favoriteAccess; }
    SourceAccess& companionAccess() const { return *m_companionAccess; }
    VlcRemote& remote() const { return *m_remote; }
    // The bridge into the maker framework: started at the end of start-up, stopped in shutdown.
    VossikService& vossik() const { return *m_vossik; }
    MediaLibrary& library() const { return *m_library; }
    MediaServer& server() const { return *m_server; }
    // The screen and sound capture mirroring uses (the mirroring sheet lists its sources).
    const std::shared_ptr<MirrorCaptureBackend>& mirrorBackend() const { return m_mirrorBackend; }
    ThumbnailService& thumbnails() const { return *m_thumbnails; }
    MediaPreparation& preparation() const { return *m_preparation; }
    vossik::UserDefaults& defaults() { return m_defaults; }

    // ---- Published fields ----------------------------------------------------------------

    const std::optional<QString>& nowPlayingItemID() const { return m_nowPlayingItemID; }
    const QString& nowPlayingTitle() const { return m_nowPlayingTitle; }
    const std::optional<QString>& lastSentItemID() const { return m_lastSentItemID; }
    // The last sent item's name as listed when it was sent; absent when it was not listed.
    const std::optional<QString>& lastSentItemName() const { return m_lastSentItemName.name(); }
    const QList<corvane::LibraryRow>& queueRows() const { return m_queueRows; }
    const QList<corvane::PlaybackHistoryEntry>& continueWatching() const { return m_continueWatching; }
    const QList<corvane::MediaSubtitle>& selectedSubtitles() const { return m_selectedSubtitles; }
    const QString& selectedSubtitleID() const { return m_selectedSubtitleID; }
    const std::optional<corvane::SeekReadiness>& selectedReadiness() const { return m_selectedReadiness; }
    const std::optional<corvane::PreparedStorageState>& preparedStorage() const { return m_preparedStorage; }
    bool checkingConnection() const { return m_checkingConnection; }
    bool showConnectionCheck() const { return m_showConnectionCheck; }
    bool showSubtitles() const { return m_showSubtitles; }
    const QMap<QString, QString>& companionFolderIDs() const { return m_companionFolderIDs; }
    const QList<corvane::LibraryRow>& rows() const { return m_rows; }
    const QSet<QString>& selectedIDs() const { return m_selectedIDs; }
    const std::optional<QString>& sidebarSelection() const { return m_sidebarSelection; }
    const QString& searchText() const { return m_searchText; }
    corvane::MediaFilter filter() const { return m_filter; }
    const QList<corvane::RowComparator>& sortOrder() const { return m_sortOrder; }
    bool showTVInspector() const { return m_showTVInspector; }
    const std::optional<corvane::LibraryRow>& playbackSetupItem() const { return m_playbackSetupItem; }
    bool showMirroring() const { return m_showMirroring; }
    bool mirrorStarting() const { return m_mirrorStarting; }
    bool mirrorActive() const { return m_mirrorActive; }
    const QString& mirrorMessage() const { return m_mirrorMessage; }
    const QString& mirrorReceiverStatus() const { return m_mirrorReceiverStatus; }
    const QList<corvane::FolderLocation>& folders() const { return m_folders; }
    const QList<corvane::NetworkInterface>& interfaces() const { return m_interfaces; }
    const QString& selectedAddress() const { return m_selectedAddress; }
    const std::optional<QUuid>& fireTVNetworkRevision() const { return m_fireTVNetworkRevision; }
    bool isSharing() const { return m_isSharing; }
    bool sharingRequested() const { return m_sharingRequested; }
    bool mediaLibraryRequested() const { return m_mediaLibraryRequested; }
    bool stoppingSharing() const { return m_stoppingSharing; }
    bool isBusy() const { return m_isBusy; }
    int activeStreams() const { return m_activeStreams; }
    quint64 bytesSent() const { return m_bytesSent; }
    int previewRequests() const { return m_previewRequests; }
    const std::optional<QString>& discoveryWarning() const { return m_discoveryWarning; }
    bool localNetworkAccessDenied() const { return m_localNetworkAccessDenied; }
    const QString& preparationStatus() const { return m_preparationStatus; }
    const std::optional<double>& preparationProgress() const { return m_preparationProgress; }
    const QString& preparationMessage() const { return m_preparationMessage; }
    const std::optional<bool>& selectedStreamIsPrepared() const { return m_selectedStreamIsPrepared; }
    bool playWhenPreparationFinishes() const { return m_playWhenPreparationFinishes; }
    const std::optional<QString>& notice() const { return m_notice; }
    const QString& statusMessage() const { return m_statusMessage; }
    bool keepMacAwake() const { return m_keepMacAwake; }
    int preparedStorageLimitGiB() const { return m_preparedStorageLimitGiB; }

    void setNowPlayingItemID(std::optional<QString> value);
    void setNowPlayingTitle(QString value);
    void setLastSentItemID(std::optional<QString> value);
    void setQueueRows(QList<corvane::LibraryRow> value);
    void setContinueWatching(QList<corvane::PlaybackHistoryEntry> value);
    void setSelectedSubtitles(QList<corvane::MediaSubtitle> value);
    void setSelectedSubtitleID(QString value);
    void setSelectedReadiness(std::optional<corvane::SeekReadiness> value);
    void setPreparedStorage(std::optional<corvane::PreparedStorageState> value);
    void setCheckingConnection(bool value);
    void setShowConnectionCheck(bool value);
    void setShowSubtitles(bool value);
    void setCompanionFolderIDs(QMap<QString, QString> value);
    void setRows(QList<corvane::LibraryRow> value);
    void setSelectedIDs(QSet<QString> value);
    void setSidebarSelection(std::optional<QString> value);
    void setSearchText(QString value);
    void setFilter(corvane::MediaFilter value);
    void setSortOrder(QList<corvane::RowComparator> value);
    void setShowTVInspector(bool value);
    void setPlaybackSetupItem(std::optional<corvane::LibraryRow> value);
    void setShowMirroring(bool value);
    void setMirrorStarting(bool value);
    void setMirrorActive(bool value);
    void setMirrorMessage(QString value);
    void setMirrorReceiverStatus(QString value);
    void setFolders(QList<corvane::FolderLocation> value);
    void setInterfaces(QList<corvane::NetworkInterface> value);
    void setSelectedAddress(QString value);
    void setFireTVNetworkRevision(std::optional<QUuid> value);
    void setIsSharing(bool value);
    void setSharingRequested(bool value);
    void setMediaLibraryRequested(bool value);
    void setStoppingSharing(bool value);
    void setIsBusy(bool value);
    void setActiveStreams(int value);
    void setBytesSent(quint64 value);
    void setPreviewRequests(int value);
    void setDiscoveryWarning(std::optional<QString> value);
    void setLocalNetworkAccessDenied(bool value);
    void setPreparationStatus(QString value);
    void setPreparationProgress(std::optional<double> value);
    void setPreparationMessage(QString value);
    void setPreparationItemID(std::optional<QString> value);
    void setSelectedStreamIsPrepared(std::optional<bool> value);
    void setPlayWhenPreparationFinishes(bool value);
    void setNotice(std::optional<QString> value);
    void setStatusMessage(QString value);
    void setKeepMacAwake(bool value);
    void setPreparedStorageLimitGiB(int value);

    // ---- The operation gate and the file-work queue ----------------------------------------

    // Takes the gate when it is free (no suspension between the test and the set): true when
    // the caller now holds it and must end with endOperation().
    bool beginOperation();
    // Frees the gate, wakes every caller parked in waitUntilIdle() (from the event loop, in
    // the order they parked) and, with `refreshSelection`, refreshes the selection's stream
    // and details in a task of its own.
    void endOperation(bool refreshSelection);
    // Returns once the gate is free; at once, without suspending, when it is free already.
    // The caller may take the gate right after it returns. Ends with OperationCancelled when
    // the model is destroyed meanwhile.
    QCoro::Task<void> waitUntilIdle();
    // Runs `work` on the file-work queue "com.vossikhq.Corvane.Library" (one item at a time,
    // in submission order) and resumes the awaiting caller on the GUI thread, from the event
    // loop, with the result or the error `work` threw. `work` may touch only thread-safe
    // services, never the model. With the model gone the caller ends with OperationCancelled.
    template <typename Work>
    FileWork<std::decay_t<Work>> fileWork(Work&& work)
    {
        return FileWork<std::decay_t<Work>>(*m_fileQueue, this, std::forward<Work>(work));
    }
    // Tells the preparation service which items' copies are in use (the available queue rows,
    // the items sent or being sent, the item playing) and publishes the storage figures.
    void updatePreparedPins();

    // ---- Playback and preparation hooks ----------------------------------------------------

    // Starts a new playback request: every older send becomes stale and a pending play of a
    // prepared copy is dropped.
    void cancelPreparedPlayback();
    // Publishes the preparation service's current state in the four preparation fields.
    void applyPreparationState();
    // Cancels the model's preparation request and the service's job and returns when both
    // have ended; the preparation fields then show the service's state.
    QCoro::Task<void> cancelPreparationAndWait();
    // Publishes a storage state; a change in the number of copies refreshes the selection.
    void applyPreparedStorage(const PreparedStorageState& storage);

    // ---- Prepared copies -------------------------------------------------------------------

    // Whether "Prepare Selected File for Faster Seeking" is offered: Play is, no preparation
    // runs, and the selected file is a video (MXF included) or audio.
    bool canPrepareSelection() const;
    // Whether "Prepare and Play Selected File on TV" is offered: Prepare is, the file is a
    // video (audio is prepared but not played this way), and VLC is paired and idle.
    bool canPrepareAndPlaySelection() const;
    // Starts a preparation of the selected file and returns once its request exists; with
    // `playWhenReady` the copy goes to VLC when it is ready and the request is still current.
    // Failures go to `notice`; a cancel is silent. Does nothing when Prepare is not offered.
    void beginPreparation(bool playWhenReady);
    // The Cancel Preparation action: drops a pending play of the copy, cancels the request
    // and the service's job. Returns at once; the fields then follow the service.
    void cancelPreparation();
    // "Clear Previews": empties the preview cache while no other operation runs.
    QCoro::Task<void> clearPreviewCache();
    // The storage pane's clean-up: deletes every prepared copy that is not playing, queued or
    // recently used, while no other operation runs, and tells the counts in `statusMessage`
    // (and in `notice` when some copy could not be removed).
    QCoro::Task<void> clearPreparedCopies();

    // ---- The selected stream ----------------------------------------------------------------

    // Refreshes `selectedStreamIsPrepared` for the selected file: true while it would stream
    // from a prepared copy, false from the original, none when unknown or not applicable.
    // While the gate is taken only a caller inside a library update (`duringLibraryUpdate`)
    // gets a lookup; the others set none. Only the latest refresh publishes.
    QCoro::Task<void> updateSelectedStream(bool duringLibraryUpdate);
    // "Copy Stream URL": puts the selected file's stream URL (its prepared copy's while one is
    // valid), or the playlist URL of the selected folder's immediate files, on the pasteboard
    // as plain text, and says so in `statusMessage`; a failure goes to `notice`. Does nothing
    // while the window is hidden, the gate is taken or the library is not shared, and drops a
    // result that went stale (another selection or copy, a network event, `stop`).
    QCoro::Task<void> copySelectionURL(std::stop_token stop = {});

    // ---- Playing on the TV --------------------------------------------------------------------

    // The intent of a new send, or none when no send is possible now: mirroring, the gate
    // taken, shutting down, the library not shared, VLC unpaired or busy, the server stopped,
    // or another TV receiving the library or the broadcast (which also sets `notice` and
    // opens the TV inspector). A new intent makes every older one stale.
    std::optional<TVPlaybackIntent> beginPlaybackIntent();
    // Whether a result that arrives after an await may still be used for `intent`: the task
    // (`stop`) goes on, the intent is the current request, the model is not shutting down,
    // sharing runs on the intent's server URL and VLC is paired under the intent's revision.
    // `forSending` (right before a URL goes to VLC) also asks that neither the model nor VLC
    // is busy.
    bool playbackIntentIsCurrent(const TVPlaybackIntent& intent, bool forSending, const std::stop_token& stop = {}) const;
    // Whether "Play Selected File on TV" is offered: one selected file without an issue while
    // the library is shared and nothing else runs. VLC need not be paired: Play then opens the
    // TV inspector.
    bool canPlaySelection() const;
    // Play on TV: sends the selected file to VLC, its prepared copy when one is valid. Opens
    // the TV inspector when no send is possible; a failure to name the file's URL goes to
    // `notice`, VLC's own failures to its status. Results of a send that went stale (a newer
    // send, another selection, a new pairing, sharing stopped, `stop` requested) are dropped
    // without a word.
    QCoro::Task<void> playSelection(std::stop_token stop = {});

    // ---- Screen mirroring ----------------------------------------------------------------------

    // The Sharing menu's and the TV panel's mirroring command: opens the mirroring sheet, or
    // the TV panel while a broadcast runs or sharing is off; nothing while busy.
    void requestMirroring();
    // The mirroring sheet's Start: checks every precondition (a refusal's sentence goes to
    // `mirrorMessage`), captures `source`, waits up to 15 s for the first video, publishes the
    // live stream and hands it to the paired VLC (`sendToTV`), VLC's Browse list
    // (`options.browse`) or the TV's browser (`options.browser`). Its outcome is in the mirror
    // fields; a start that a stop, a revoke or a newer start overtook ends without a word.
    QCoro::Task<void> startMirroring(MirrorSource source, MirrorOptions options, bool sendToTV,
                                     std::stop_token stop = {});
    // Ends the broadcast (live or starting) and returns when its capture is torn down;
    // `failure` is left in `mirrorMessage`. With nothing running it only waits for a teardown
    // still under way.
    QCoro::Task<void> stopMirroring(std::optional<QString> failure = std::nullopt);
    // VLC's pairing changed (a new revision, or no longer paired): a pending play of a
    // prepared copy is dropped, and a broadcast sent to VLC under the old pairing ends.
    void receiverPairingChanged();

    // ---- The library browser ----------------------------------------------------------------

    // The user's refresh: rebuilds the library from the saved sources, then the rows. Does
    // nothing while another operation runs.
    QCoro::Task<void> refreshLibrary();
    // The rows of the current level that pass the filter and the search, in the sort order;
    // computed once per change of the rows, the search text, the filter or the sort order.
    const QList<LibraryRow>& visibleRows() const;
    // The one selected row, when exactly one id is selected and the rows hold it.
    std::optional<LibraryRow> selectedRow() const;
    // Keeps only the selected ids that are visible (the window calls it after a filter or
    // search change).
    void keepVisibleSelection();
    // Only saved sources (top-level rows) can be removed.
    bool canRemoveSelection() const;
    bool canManageSubtitles() const;
    // The name of the folder shown, or "Shared Library" at the top level.
    QString currentTitle() const;
    // The folder shown could not be listed (its sentence is the notice while nothing replaced it).
    bool levelListingFailed() const;
    // Whether the sidebar shows the queue; setting true empties the folder path, the selection
    // and the search first, setting false does nothing.
    bool showQueue() const;
    void setShowQueue(bool show);
    // The sidebar's choice of a section (the window calls it for every new selection): once
    // the model is idle, and only while `tag` is still the selection, empties the folder
    // path, the selection and the search, and loads the rows of the level (not for "queue").
    // Does nothing when stopped meanwhile, busy or shutting down.
    QCoro::Task<void> showSource(std::optional<QString> tag, std::stop_token stop = {});
    // One level up: drops the last folder of the path ("library" is selected again at the
    // top), empties the selection and the search, and loads the rows. Does nothing at the
    // top level, while busy or shutting down.
    QCoro::Task<void> goBack();
    // The primary action on rows (`ids`, or the current selection when none are given): a
    // row with an issue is chosen again, a folder is opened (one level down), and a file is
    // played on the TV when the library is shared and VLC paired, given to the play set-up
    // (`playbackSetupItem`) when VLC is not paired, or opens the TV inspector when the library
    // is not shared. Does nothing unless exactly one row is selected, while busy, shutting
    // down, or (for a file) mirroring.
    QCoro::Task<void> openSelection(std::optional<QSet<QString>> ids = std::nullopt);

    // ---- Adding sources and favorites ---------------------------------------------------------

    // What the open panel is asked to show.
    struct OpenPanelSettings {
        QString title;   // "Add a Shared Folder" or "Add Media Files"
        QString prompt;  // the confirming button
        QString message; // the line above the buttons
        bool folders = false; // folders instead of files
        bool multiple = false;
        // The file-name extensions offered (any letter case); empty: every file.
        QStringList fileTypes;
        // Where the panel starts; empty: where the panel last was or the home folder.
        QUrl directory{};
        bool canCreateFolders = true;
        // Requested when the question no longer matters (shutdown): the panel then closes as
        // cancelled.
        std::stop_token closing{};
        bool operator==(const OpenPanelSettings&) const = default;
    };
    // Shows the open panel (not modal, links not resolved) and answers the chosen URLs, empty
    // when the user cancels; installed by the windows (tests script it). Unset: nothing chosen.
    std::function<QCoro::Task<QList<QUrl>>(OpenPanelSettings)> openPanelHandler;
    // "Add Files…" (`folders` false: several files) or "Add Folder…" (one folder): the open
    // panel, then addDroppedURLs with what was chosen.
    QCoro::Task<void> chooseSources(bool folders);
    // Dropped file URLs, added to the library.
    QCoro::Task<void> addDroppedURLs(QList<QUrl> urls, std::optional<QString> selectedVideoID = std::nullopt);
    // Dropped items for the favorites or the library: favorites stand for their items, media
    // becomes shared sources (the library and the rows are rebuilt), a dropped video with its
    // SRT or VTT selects the video; on the queue the items are queued (and become shared
    // sources only when something was queued). Every outcome goes to `statusMessage` or
    // `notice`; a batch that fails adds nothing.
    QCoro::Task<void> addDroppedItems(QList<MediaDropItem> items, MediaDropTarget target,
                                      std::optional<QString> selectedVideoID = std::nullopt);

    // ---- The playback queue ---------------------------------------------------------------------

    // Appends the rows' files (a folder row: its immediate playable files, in title order)
    // that are not queued yet, read from `library`; all or nothing. Answers how many were
    // added. Its callers hold the gate. Throws the store's or the library's failure,
    // Failure<MediaLibraryError>(tooManyItems) past 1000 rows, Failure<QueueStorageError>.
    QCoro::Task<int> appendToQueue(QList<LibraryRow> rows, MediaLibrary& library);
    // "Add Selection to Queue": the selected visible rows without an issue.
    QCoro::Task<void> addSelectionToQueue();
    // Swaps the row with the row `offset` places away; nothing when that leaves the list.
    void moveQueueItem(const QString& id, int offset);
    // Moves the rows at `indices` (kept in their order) to `destination`, counted in the rows
    // as they are now (0 to the row count). False when nothing changed.
    bool moveQueueItems(const QList<int>& indices, int destination);
    bool removeQueueItems(const QSet<QString>& ids);
    // Writes the queue to "PlaybackQueue" (off the GUI thread); a queue that cannot be
    // stored, or a write that fails, puts its sentence in `notice`.
    void saveQueue();
    // Matches the saved entries against the library: found files become available rows,
    // missing ones keep their place with the unavailable sentence. A file whose name, size or
    // type changed is saved again.
    QCoro::Task<void> restoreSavedQueue();
    // Start-up: the saved subtitle attachments, the saved queue and subtitle choices, and the
    // Continue Watching list. Unreadable values are kept as stored and named in `notice`.
    void loadPlaybackPreferences();
    void loadQueueAndSubtitlePreferences();
    // The queue list's play buttons: the whole queue, or with `availableOnly` the rows that
    // are available now, as one playlist in queue order.
    QCoro::Task<void> playQueue(bool availableOnly, std::stop_token stop = {});
    // "Play Selected Folder on TV": the selected folder's immediate playable files in title
    // order, titled with the folder's name.
    QCoro::Task<void> playFolder(std::stop_token stop = {});
    // The queue list's locate action for an unavailable row: an open panel, then the chosen
    // file takes the row's place (a file outside every shared root becomes a shared source).
    // A queued shared single file is chosen again instead.
    QCoro::Task<void> locateQueueFile(LibraryRow row);

    // ---- Following VLC and resuming ---------------------------------------------------------

    // The Continue Watching panel's resume: the entry's file, when it still lies at its saved
    // place with its saved entity tag, goes to VLC with the saved position. A changed file
    // loses its entry ("This file has changed since it was watched. …"); other failures show
    // their sentence and keep it. A resume overtaken by a newer send does nothing.
    QCoro::Task<void> resumeHistory(PlaybackHistoryEntry entry);
    // The check of the files being streamed, played or sent to VLC (every poll round, and the
    // library refresh with `duringLibraryUpdate`): the first, by id, that no longer resolves
    // is handled. True when one was found and handled.
    QCoro::Task<bool> checkPlaybackFiles(bool duringLibraryUpdate, std::stop_token stop = {});
    // Steers VLC off a vanished item, closes its streams and forgets it, or revokes its source
    // when the whole source is gone; then rebuilds what shows it and tells the user. Takes the
    // gate unless `duringLibraryUpdate`. True when it changed state and wrote the notice.
    QCoro::Task<bool> handleUnavailablePlayback(UnavailablePlaybackItem item, bool duringLibraryUpdate);

    // ---- Removing sources, choosing them again, favorites ------------------------------------

    // Removes whole saved sources (top-level rows): VLC is taken off their items, the library
    // drops them and their connections are cut and awaited, and only then are the bookmarks
    // deleted and the saved state that points into them forgotten. Nothing happens for an
    // empty set, an id that is not a saved source, or while busy. A connection that outlives
    // the server's wait leaves the sources in place with "Playback is still finishing. …".
    QCoro::Task<void> removeSources(QSet<QString> ids);
    // Deletes the favorite's bookmark; the library, the queue and sharing stay as they are.
    QCoro::Task<void> removeFavorite(QString id);
    // Asks for the favorite's file or folder again (the open panel, the gate free meanwhile)
    // and renews its bookmark under the same id.
    QCoro::Task<void> restoreFavoriteAccess(QString id);
    // Asks for a saved source's file or folder again and renews the bookmark under the same
    // source id, so item ids and saved references into the source stay valid. The source is
    // revoked as a removal would before the bookmark is renewed; on every outcome the library
    // is rebuilt from the store.
    QCoro::Task<void> chooseAgain(QString sourceID);

    // ---- Saved playback state ----------------------------------------------------------------

    // The Continue Watching list, read from "PlaybackHistory" at construction. Every change is
    // followed by saveHistory().
    const PlaybackHistory& history() const { return m_history; }
    PlaybackHistory& history() { return m_history; }
    // Publishes the list in `continueWatching` and stores it; a failed write stays silent.
    void saveHistory();
    // The data value stored under the key; nothing when the key holds none. Throws
    // Failure<MediaLibraryError>(invalidArguments) for a value of another type.
    std::optional<QByteArray> savedPlaybackData(const QString& key) const;
    // Stores a saved value off the GUI thread (newest value per key); when the write does not
    // reach the file, `failureNotice` goes to `notice`. The answer says whether it did.
    QFuture<bool> storeSavedValue(const QString& key, const QByteArray& data,
                                  const std::optional<QString>& failureNotice);
    // Returns once every saved value handed over so far is written (shutdown calls it).
    void drainSavedState();

    // Applies the saved choices of a source (every source without one) to the library; a
    // choice that cannot be applied stays saved and is reported in `statusMessage`.
    QCoro::Task<void> restoreSavedSubtitlePreferences(std::optional<QString> sourceID);
    // Drops the choices of the source's videos from both tables; saves nothing.
    void forgetSubtitlePreferences(const QString& sourceID);
    // Writes the attachment list and the choices, each only when it was read at start-up; a
    // failure puts its sentence in `notice`. The answer is true once every write reached the file.
    QFuture<bool> saveSubtitlePreferences();
    // Whether a choice for the video may be made (or cleared); a refusal's sentence goes to `notice`.
    bool canSaveSubtitleChoice(const QString& mediaID, bool clearing);

    // ---- Subtitles of the selected video ------------------------------------------------------

    // Attaches an SRT or VTT file (with none given, the one the user picks in the open panel)
    // to the selected video and makes it the video's saved choice. The outcome goes to
    // `statusMessage` or `notice`; nothing happens while subtitles cannot be managed.
    QCoro::Task<void> attachSubtitle(std::optional<QUrl> url = std::nullopt);
    // Makes the subtitle with this id (empty: automatic) the selected video's saved choice.
    QCoro::Task<void> selectSubtitle(QString id);
    // Detaches a subtitle attached by hand to the selected video and forgets what was saved
    // about it, once no connection streams it any more.
    QCoro::Task<void> removeSubtitle(MediaSubtitle subtitle);
    // Attaches the saved subtitles of a source (of every source without one) to the library
    // again and re-applies the choices; what cannot be attached stays saved.
    QCoro::Task<void> restoreSubtitleAttachments(std::optional<QString> sourceID);
    // Forgets the saved attachments and choices of a removed source and deletes the bookmarks
    // no other attachment uses.
    QCoro::Task<void> removeSubtitleAttachments(QString sourceID);

    // ---- File access of one row and companion folders -------------------------------------------

    // Loads the selected file's subtitles, its chosen subtitle and, while the library is
    // shared, its seek readiness, and publishes them while they still belong to the selection.
    // `duringLibraryUpdate`: the caller holds the gate or updates the library itself;
    // `userInitiated`: the user asked (it then runs beside a broadcast, too).
    QCoro::Task<void> updateSelectionDetails(bool duringLibraryUpdate, bool userInitiated);

    // Whether "Allow Subtitles and Artwork…" is offered: the main window shows, the model is
    // idle and not shutting down, and the one selected row is a video (MXF included) without
    // an issue that is shared on its own (its id is its source id).
    bool canAllowCompanionFolder() const;
    // "Allow Subtitles and Artwork…": grants the selected movie the folder that contains it,
    // without a question when an active shared folder covers it, otherwise through the open
    // panel, then refreshes the movie's details. Holds the gate throughout; a change of the
    // selection or shutdown ends it silently, other failures go to `notice`.
    QCoro::Task<void> allowCompanionFolder();
    // After an add of sources (inside its operation): asks for the folder of each new single
    // video that has none yet and that no active shared folder covers, one panel at a time in
    // the bookmarks' order. Each failure goes to `notice`, and the offer goes on.
    QCoro::Task<void> offerCompanionFolders(QList<SourceBookmark> bookmarks);
    // Installs `parent` for the movie when an active shared folder holds it (the components of
    // the cleaned absolute paths compared, links not resolved). True when installed.
    QCoro::Task<bool> reuseSharedFolderAccess(QUrl parent, QString sourceID);
    // The open panel for the folder that contains the movie: one folder, starting in `parent`.
    QCoro::Task<std::optional<QUrl>> chooseCompanionFolder(QUrl parent, QString movieName);
    // Makes `folder` the movie's companion folder: its bookmark kept in the companion store and
    // opened, checked and registered by the library, the pairing saved, and the movie's earlier
    // folder (its streams cut first) dropped when no other movie uses it. A failure throws and
    // leaves no new bookmark that no movie uses. Callers hold the gate.
    QCoro::Task<void> installCompanionFolder(QUrl folder, QString sourceID);

    // Makes a row's source readable: its bookmark, its library root, its companion folder and
    // its saved subtitle attachments. Throws when the bookmark or the root fails.
    QCoro::Task<void> activateMediaAccess(LibraryRow row);
    // The movie source's companion folder opened again while the movie is; for every movie of
    // the map in key order.
    QCoro::Task<void> restoreCompanionFolder(QString sourceID);
    QCoro::Task<void> restoreCompanionFolders();
    // The movie source is removed: its companion folder is forgotten for good.
    QCoro::Task<void> removeCompanionFolder(QString sourceID);
    // The movie source lost its access or is chosen again: the folder leaves use, stays saved.
    QCoro::Task<void> invalidateCompanionFolder(QString sourceID);
    // The library stops reading the movie source's companion folder; a failure of that is
    // ignored. Throws OperationCancelled once the model is gone.
    QCoro::Task<void> forgetCompanionDirectory(QString sourceID);
    // Reads "CompanionFolders" (start-up); an unreadable value is kept and named in `notice`.
    void loadCompanionFolders();
    // The only writer of the map: throws, changing nothing, unless the stored map was read and
    // the new one is valid and written.
    void saveCompanionFolders(QMap<QString, QString> map);

    // ---- Start-up, shutdown and sharing ----------------------------------------------------

    // Loads the saved state, chooses the address and starts sharing; once per run. Called when
    // the main window first shows. Waits behind a running operation instead of giving up.
    QCoro::Task<void> startup();
    // Start-up's first step: reads the four bookmark files in their order; the first storage
    // error goes to `notice` (nothing when every file was read).
    QCoro::Task<void> loadBookmarkFiles();
    // Hides the library at once, lets the running operation end, then stops the server and the
    // preparation service. Called once when the program is to quit.
    QCoro::Task<void> shutdown();
    // The TV panel's "Start Sharing" and "Stop Sharing".
    QCoro::Task<void> startSharing();
    QCoro::Task<void> stopSharing();
    // Begins or ends the keep-awake lock to match `isSharing` and `keepMacAwake`.
    void updateActivity();
    // One line of the sharing state for the TV panel and the Settings sharing pane.
    QString sharingSummary() const;
    // The advice beside "Retry Discovery": the server's discovery warning (Linux has no
    // local-network permission to be denied).
    std::optional<QString> discoveryMessage() const { return m_discoveryWarning; }
    // "Retry Discovery": a fresh access check and a new SSDP announcement, while sharing.
    void retryDiscovery();
    // Re-reads the usable interfaces and keeps the selected address or replaces it.
    QCoro::Task<void> refreshInterfaces();
    // The Settings interface picker changed `selectedAddress`: saved when not busy, and while
    // sharing is wanted, sharing moves to it.
    QCoro::Task<void> networkSelectionChanged();
    // "Retry Network": the recovery of a returned network, run now; returns when it has ended.
    QCoro::Task<void> refreshNetwork();

    // ---- The connection check ----------------------------------------------------------------

    // "Check Connection…": runs the local diagnostics and the direct connection to VLC's
    // address side by side (with the selected file, or one the diagnostics pick when a folder
    // or nothing is selected), adds the saved pairing's state, and publishes the report in
    // `diagnostics`. Opens the connection-check sheet (`showConnectionCheck`) and holds the
    // operation gate meanwhile; does nothing while a check runs, the model is busy or
    // shutting down.
    QCoro::Task<void> checkConnection();
    // "Copy Diagnostics": the last report's redacted text on the pasteboard, said in
    // `statusMessage`. Does nothing without a report.
    void copyDiagnostics();
    // The last finished report; the previous one stays until a new one is complete. A change
    // is followed by changed().
    const std::optional<ConnectionCheckReport>& diagnostics() const;

    // ---- Model state that the windows do not observe ----------------------------------------

    bool shuttingDown() const { return m_shuttingDown; }
    bool isMainWindowVisible() const { return m_isMainWindowVisible; }
    void setMainWindowVisible(bool visible) { m_isMainWindowVisible = visible; }
    std::function<void()> openLibrary; // opens the main window; installed by the main window
    const QSet<QString>& sentQueueIDs() const { return m_sentQueueIDs; }
    // The computer's name as the server's friendly name gives it ("Corvane — <name>").
    static QString friendlyName(const QString& computerName);
    // The computer's name as the program shows it: "Computer" when the system gives none.
    static QString friendlyComputerName(const QString& computerName);

Q_SIGNALS:
    // Emitted after every assignment of a published field, after the field's own signal.
    void changed();
    void nowPlayingItemIDChanged();
    void nowPlayingTitleChanged();
    void lastSentItemIDChanged();
    void queueRowsChanged();
    void continueWatchingChanged();
    void selectedSubtitlesChanged();
    void selectedSubtitleIDChanged();
    void selectedReadinessChanged();
    void preparedStorageChanged();
    void checkingConnectionChanged();
    void showConnectionCheckChanged();
    void showSubtitlesChanged();
    void companionFolderIDsChanged();
    void rowsChanged();
    void selectedIDsChanged();
    void sidebarSelectionChanged();
    void searchTextChanged();
    void filterChanged();
    void sortOrderChanged();
    void showTVInspectorChanged();
    void playbackSetupItemChanged();
    void showMirroringChanged();
    void mirrorStartingChanged();
    void mirrorActiveChanged();
    void mirrorMessageChanged();
    void mirrorReceiverStatusChanged();
    void foldersChanged();
    void interfacesChanged();
    void selectedAddressChanged();
    void fireTVNetworkRevisionChanged();
    void isSharingChanged();
    void sharingRequestedChanged();
    void mediaLibraryRequestedChanged();
    void stoppingSharingChanged();
    void isBusyChanged();
    void activeStreamsChanged();
    void bytesSentChanged();
    void previewRequestsChanged();
    void discoveryWarningChanged();
    void localNetworkAccessDeniedChanged();
    void preparationStatusChanged();
    void preparationProgressChanged();
    void preparationMessageChanged();
    void preparationItemIDChanged();
    void selectedStreamIsPreparedChanged();
    void playWhenPreparationFinishesChanged();
    void noticeChanged();
    void statusMessageChanged();
    void keepMacAwakeChanged();
    void preparedStorageLimitGiBChanged();

private:
    friend struct AppModelTestAccess;
    friend class HeldGate;
    template <typename Work>
    friend class FileWork;

    // The item of the preparation under way (its property's reader; the windows show the
    // preparation's status and message, not the item).
    const std::optional<QString>& preparationItemID() const { return m_preparationItemID; }

    template <typename T>
    void publish(T& field, T value, void (AppModel::*signal)())
    {
        field = std::move(value);
        Q_EMIT(this->*signal)();
        Q_EMIT changed();
    }

    // Construction.
    void configureServices();
    // The connection checker on the model's server, TV client and file-work queue.
    void configureConnectionCheck();
    // The last step of construction: the storage figures and Continue Watching published, and
    // the subscriptions to what VLC plays and to its pairing.
    void configurePlaybackFeatures();
    // (Re)starts the 2-second poll of VLC's playback and of the playing files.
    void startPlaybackPolling();
    // Takes up one report of what VLC plays: the item and title now playing, the Continue
    // Watching position and the preview position.
    QCoro::Task<void> acceptPlayback(std::optional<VlcPlaybackState> report);
    // The URL VLC reports while its report is fresh.
    std::optional<QUrl> freshPlaybackURL() const;
    void applyServerStatus();
    static int savedStorageLimitGiB(const vossik::UserDefaults& defaults);
    static QString serverUUID(vossik::UserDefaults& defaults);

    // False, with `notice` set and the TV inspector opened, when the paired TV is not the TV
    // that already receives the library or the live broadcast.
    bool confirmPairedReceiver();
    // The TV the server is bound to: the one that claimed the library, else the one the
    // published broadcast was started for (each one locked read of the server).
    std::optional<QString> boundReceiver() const;
    // Whether `host` may receive: no TV is bound yet, or it is the bound one.
    bool receiverMayBe(const QString& host) const;

    // Screen mirroring: the synchronous teardown under every end of a broadcast (stopping
    // sharing or the server, network loss or sleep, shutdown, stopMirroring). Returns the
    // running teardown of the capture, if any; the caller may await it. A capture still being
    // made is the teardown's too: it is stopped once made, and the next start waits for that.
    TaskHandle revokeMirroring();
    // The once-a-second watch over a live broadcast: the receiver line and the health checks.
    static QCoro::Task<void> monitorMirroring(QPointer<AppModel> model, QUuid generation,
                                              std::shared_ptr<MirrorSession> session, QUrl runningURL,
                                              std::stop_token stop);
    // Ends a start that failed with `error` (the session's first failure text wins), unless a
    // stop, a revoke or a newer start owns the broadcast now.
    QCoro::Task<void> failMirrorStart(QUuid generation, std::shared_ptr<MirrorSession> session,
                                      std::exception_ptr error);
    std::unique_ptr<platform::KeepAwake> makeKeepAwake(const QString& reason) const;

    // The open panel with the titles and texts of adding (no message) or of choosing an item
    // again (`message`).
    QCoro::Task<QList<QUrl>> openPanel(bool folders, bool multiple, std::optional<QString> message);

    // Drops on the queue: the items become shared sources that stay only when the drop added
    // something to the queue. Runs inside the drop's operation; throws what the drop shows.
    QCoro::Task<void> addDroppedSourcesToQueue(QList<QUrl> urls);
    // Registers the rows as a playlist on the server and hands its URL to VLC, under `intent`
    // (a new one when none is given).
    QCoro::Task<void> sendQueue(QList<LibraryRow> rows, QString title, std::optional<TVPlaybackIntent> intent,
                                std::stop_token stop);
    // Closes an operation that took the gate: file access ends unless the library is shared.
    QCoro::Task<void> closeOperation();

    // The library's roots and the file access the operations took.
    QCoro::Task<void> restoreLibrary();
    // Takes VLC off the sources' items, then takes the sources out of the library and cuts the
    // connections that stream from them; throws Failure<SourceRemovalError>(stillStreaming)
    // when one outlives the server's wait. Answers what taking VLC off came to.
    QCoro::Task<VlcRemovalOutcome> revokeSources(QSet<QString> ids);
    // revokeSources, then the preparation and the preview work are cancelled and awaited.
    QCoro::Task<VlcRemovalOutcome> retireSources(QSet<QString> ids);
    // The server's fresh burst of announcements, on the file-work queue; a failure is ignored.
    QCoro::Task<void> announceAgain();
    // Awaits a change of the favorites store, puts its failure's sentence in `notice` and
    // frees the gate.
    QCoro::Task<void> finishFavoriteChange(QFuture<void> change);
    // Drops pending sends and playback of the sources' items and takes VLC off them.
    QCoro::Task<VlcRemovalOutcome> preparePlaybackForSourceRemoval(QSet<QString> ids);
    // The notice that tells the user what to do on the TV after a revocation, if any.
    void showRemovalOutcome(VlcRemovalOutcome outcome);
    // The end of a removal or a re-grant that failed: the failure's sentence in `notice`, the
    // library and the rows rebuilt from the store, access released unless shared, gate freed.
    QCoro::Task<void> recoverFromFailedRevocation(std::exception_ptr failure);
    // The library and the rows rebuilt from the store after its sources changed (then the
    // server's fresh announcements when `announce`), and source access released unless shared.
    QCoro::Task<void> reloadChangedSources(bool announce);
    // The open panel for choosing the store's item again (one item of its kind, the gate free
    // meanwhile): the URL chosen, or nothing when busy, the id is unknown, the user cancels or
    // another operation began meanwhile.
    QCoro::Task<std::optional<QUrl>> chooseItemAgain(const SourceAccess& store, QString id);
    // Retires a source and ends the source's access.
    QCoro::Task<void> removeRevokedSource(QString id);
    QCoro::Task<void> releaseSourceAccess();
    void deferSourceReleaseUntilRequestsDrain();
    void cancelDeferredSourceRelease();
    bool libraryShared() const;

    // The rows of the current level (the folder path's last folder, or the saved sources).
    QCoro::Task<void> loadRows();
    // The folder shown changed on disk (settled): its rows are loaded again once the gate is free.
    void reloadChangedLevel();
    // The status line's text at the start, while the library has no saved source.
    static QString startHint() { return QStringLiteral("Add files or folders to begin."); }
    // What the item watch follows: where the saved sources are, the queued files that cannot be
    // found, and the folder shown when it could not be listed.
    void watchSourceStates();
    void watchFavoriteStates();
    void watchQueueStates();
    void watchUnlistedLevel(std::optional<QString> path);
    // An item the library shows in a state of its own changed on disk (settled): the library
    // is refreshed, as Refresh does, once the gate is free.
    void refreshChangedItems();

    // Sharing: the server's start and stop inside an operation that holds the gate.
    QCoro::Task<SharingStartResult> startServer(bool reportFailure);
    QCoro::Task<void> stopServer();
    void checkLocalNetworkAccess();

    // Network changes: one task per event of the recovery monitor.
    void networkChanged(NetworkRecoveryMonitor::Event event);
    QCoro::Task<void> networkLost(QUuid eventID, std::stop_token stop);
    QCoro::Task<void> networkReturned(QUuid eventID, NetworkRecoveryMonitor::Event event, bool first, std::stop_token stop);
    QCoro::Task<SharingStartResult> recoverSharing(QUuid eventID, bool refreshExisting, std::stop_token stop);
    bool networkEventCurrent(const QUuid& eventID, const std::stop_token& stop) const;
    bool servesSelectedAddress() const;
    void cancelNetworkRecovery();

    // The selection refresh after an operation or a change of the prepared copies.
    void refreshSelectionLater();
    // Whether a details load under `token` for `rowID` may still publish.
    bool selectionDetailsAreCurrent(const QUuid& token, const QString& rowID, bool sharedMode) const;
    // The subtitle operations' check after a suspension: the row is still selected and the
    // model is not shutting down; throws OperationCancelled otherwise.
    void requireSubtitleRow(const LibraryRow& row) const;

    // The token of a play-when-ready request: the playback request `beginPreparation`
    // started, the item, its original's ETag before the copy was made, the server's running
    // URL and VLC's pairing revision then.
    struct PreparedPlaybackIntent {
        QUuid id;
        QString itemID;
        QString originalETag;
        QUrl serverURL;
        QUuid pairingRevision;
    };
    // The preparation request's body, from the ETag of the original to the final step.
    QCoro::Task<void> runPreparationRequest(QString itemID, QUrl serverURL, QUuid requestID, QUuid pairingRevision,
                                            bool playWhenReady, std::stop_token stop);
    // Sends the finished copy when the request is still current; throws what the lookup of
    // its URL meets (`originalChanged` for a changed original, `invalidOutput` for a wrong URL).
    QCoro::Task<void> playPreparedCopy(PreparedPlaybackIntent intent, std::stop_token stop);
    bool preparedPlaybackIsCurrent(const PreparedPlaybackIntent& intent, const std::stop_token& stop) const;

    // The idle waiters: each parked caller's coroutine, resumed once.
    struct IdleWait {
        AppModel* model;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> caller) { model->m_idleWaiters.push_back(caller); }
        void await_resume() const noexcept {}
    };

    const Environment m_environment;
    vossik::UserDefaults m_defaults;
    // The computer's name as the user set it (empty when the system gives none), read once.
    const QString m_computerName;

    // Services, in the order they are made; released in the opposite order.
    std::unique_ptr<SourceAccess> m_sourceAccess;
    std::unique_ptr<SourceAccess> m_favoriteAccess;
    std::unique_ptr<SourceAccess> m_subtitleAccess;
    std::unique_ptr<SourceAccess> m_companionAccess;
    std::unique_ptr<VlcRemote> m_remote;
    std::unique_ptr<VossikService> m_vossik;
    std::unique_ptr<MediaLibrary> m_library;
    // Shared with the server's preview callbacks, which may outlive the model's own hold.
    std::shared_ptr<ThumbnailService> m_thumbnails;
    std::unique_ptr<MediaServer> m_server;
    std::unique_ptr<MediaHelpers> m_preparationHelpers;
    std::unique_ptr<MediaPreparation> m_preparation;

    // Published fields.
    std::optional<QString> m_nowPlayingItemID;
    QString m_nowPlayingTitle;
    std::optional<QString> m_lastSentItemID;
    SentItemName m_lastSentItemName; // set with m_lastSentItemID
    QList<corvane::LibraryRow> m_queueRows;
    QList<corvane::PlaybackHistoryEntry> m_continueWatching;
    QList<corvane::MediaSubtitle> m_selectedSubtitles;
    QString m_selectedSubtitleID;
    std::optional<corvane::SeekReadiness> m_selectedReadiness;
    std::optional<corvane::PreparedStorageState> m_preparedStorage;
    bool m_checkingConnection = false;
    bool m_showConnectionCheck = false;
    bool m_showSubtitles = false;
    QMap<QString, QString> m_companionFolderIDs;
    QList<corvane::LibraryRow> m_rows;
    QSet<QString> m_selectedIDs;
    std::optional<QString> m_sidebarSelection = QStringLiteral("library");
    QString m_searchText;
    corvane::MediaFilter m_filter = corvane::MediaFilter::all;
    QList<corvane::RowComparator> m_sortOrder = {corvane::RowComparator{}};
    bool m_showTVInspector = true;
    std::optional<corvane::LibraryRow> m_playbackSetupItem;
    bool m_showMirroring = false;
    bool m_mirrorStarting = false;
    bool m_mirrorActive = false;
    QString m_mirrorMessage;
    // Why a broadcast ended when VLC could not be reached; it goes once VLC is connected again.
    static inline const QString mirrorNotSent =
        QStringLiteral("Could not send to VLC. Enable sharing in VLC on the TV and choose Reconnect.");
    QString m_mirrorReceiverStatus;
    QList<corvane::FolderLocation> m_folders;
    QList<corvane::NetworkInterface> m_interfaces;
    QString m_selectedAddress;
    std::optional<QUuid> m_fireTVNetworkRevision = QUuid::createUuid();
    bool m_isSharing = false;
    bool m_sharingRequested = false;
    bool m_mediaLibraryRequested = false;
    bool m_stoppingSharing = false;
    bool m_isBusy = false;
    // Counts every taking of the gate, so a HeldGate knows whether the gate is still its own.
    std::uint64_t m_gateTakings = 0;
    int m_activeStreams = 0;
    quint64 m_bytesSent = 0;
    int m_previewRequests = 0;
    std::optional<QString> m_discoveryWarning;
    bool m_localNetworkAccessDenied = false;
    QString m_preparationStatus = QStringLiteral("idle");
    std::optional<double> m_preparationProgress;
    QString m_preparationMessage;
    std::optional<QString> m_preparationItemID;
    std::optional<bool> m_selectedStreamIsPrepared;
    bool m_playWhenPreparationFinishes = false;
    std::optional<QString> m_notice;
    QString m_statusMessage = startHint();
    bool m_keepMacAwake = false;
    int m_preparedStorageLimitGiB = 20;

    // Tokens, tasks and flags.
    QUuid m_playbackObservationID = QUuid::createUuid();
    QUuid m_featureSelectionID = QUuid::createUuid();
    QUuid m_playbackRequestID = QUuid::createUuid();
    QUuid m_selectedStreamRequestID = QUuid::createUuid();
    QUuid m_copyRequestID = QUuid::createUuid();
    QUuid m_mirrorGeneration = QUuid::createUuid();
    QUuid m_networkEventID = QUuid::createUuid();
    QUuid m_sourceReleaseGeneration = QUuid::createUuid();
    QSet<QString> m_sentQueueIDs;
    QSet<QString> m_pendingPlaybackItemIDs;
    QMap<QString, QString> m_sourceErrors;
    TaskHandle m_preparationTask;
    OperationNotice m_preparationFailure;     // withdrawn when a later copy is made
    TaskHandle m_storageLimitTask;
    TaskHandle m_deferredSourceReleaseTask;
    TaskHandle m_playbackTask;
    QList<QMetaObject::Connection> m_observations;
    mutable std::optional<QList<LibraryRow>> m_cachedVisibleRows;
    QStringList m_foldedNames; // the rows' names, folded for the search
    QString m_foldedSearchText;
    bool m_didStart = false;
    bool m_shuttingDown = false;
    bool m_isMainWindowVisible = true;
    std::vector<std::coroutine_handle<>> m_idleWaiters;
    std::unique_ptr<platform::KeepAwake> m_activity; // held while sharing with keep-awake on
    // Screen mirroring (m_mirrorGeneration above).
    std::shared_ptr<MirrorCaptureBackend> m_mirrorBackend;
    std::shared_ptr<MirrorCaptureMaking> m_mirrorMaking;   // the starting broadcast's, while made
    std::shared_ptr<ScreenMirrorCapture> m_mirrorCapture;  // of the starting or live broadcast
    TaskHandle m_mirrorTeardown;                           // of the last broadcast's capture
    QUuid m_mirrorTeardownID;                              // which teardown m_mirrorTeardown is
    TaskHandle m_mirrorMonitor;                            // while live
    std::optional<QUuid> m_mirrorPairing;                  // sent to VLC under this pairing
    std::unique_ptr<platform::KeepAwake> m_mirrorActivity; // held while live
    platform::LocalNetworkAccessCheck m_localNetworkCheck;
    std::unique_ptr<ConnectionChecker> m_connectionChecker;
    std::unique_ptr<NetworkRecoveryMonitor> m_networkRecovery;
    std::unique_ptr<LevelWatch> m_levelWatch; // the folder the browser shows
    std::unique_ptr<ItemStateWatch> m_itemWatch; // gone, moved or unreadable items shown
    SelectionMessage m_selectionMessage;      // withdrawn when its item is no longer selected
    VanishedItemNotice m_vanishedNotice;      // withdrawn when its item is listed again
    OperationNotice m_levelFailure;           // withdrawn when a level is listed
    TaskHandle m_networkTask;
    bool m_receivedNetworkEvent = false;
    std::vector<std::chrono::milliseconds> m_networkRetryPauses;

    // Saved playback state.
    PlaybackHistory m_history;
    // The subtitle choices (media id -> subtitle id) and the videos' locators; the stored
    // attachment list. The loaded flags turn true once the stored value was read at start-up;
    // while false, nothing is written over the stored value.
    QMap<QString, QString> m_subtitlePreferences;
    QMap<QString, MediaLocator> m_subtitlePreferenceLocators;
    bool m_subtitlePreferenceRecordsLoaded = false;
    QList<SubtitleAttachment> m_subtitleAttachments;
    bool m_subtitleAttachmentsLoaded = false;
    QList<SavedQueueItem> m_savedQueueItems;
    QMap<QString, MediaLocator> m_queueLocators;
    // Whether the stored queue was read (or a queue saved) this run: while false an empty
    // queue is never written, so an unreadable stored queue stays.
    bool m_queuePreferencesLoaded = false;
    bool m_companionFoldersLoaded = false;
    // The open panels of companion folders, closed as cancelled once shutdown begins.
    PanelClosing m_companionPanels;
    std::unique_ptr<SavedStateWriter> m_savedState;

    // Last: destroyed first, so the file work already queued runs while the services it uses
    // still exist.
    std::unique_ptr<SerialQueue> m_fileQueue;
};

} // namespace corvane
