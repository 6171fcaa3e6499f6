#pragma once

// The Fire TV panel: the sharing state with its controls (start, stop and retry sharing, the
// Browse instruction for VLC, the discovery recovery controls and the screen-mirroring
// button), then "VLC Remote Control" with the TV's connection and pairing (the TV picker while
// no TV is paired or "Change TV" is open), then, while VLC is connected and plays or was sent
// something, the playback controls. The main window shows it in its inspector column (`inMirroring`
// false); the screen-mirroring sheet embeds a second one (`inMirroring` true), which shows
// neither the header, the sharing section nor the playback area, and shows a certificate
// prompt inline instead of as a sheet.
//
// The panel keeps no state of its own beyond the pairing-code entry (the typed code and a
// code queued before VLC's challenge arrived) and the "Change TV" disclosure; it reads the
// model's, the TV client's and the server's state and hands every control's work to one of
// their operations. While the mirroring sheet is open the main window's panel is passive: it
// moves no focus, sends no queued code and presents no trust sheet.

#include <QScrollArea>
#include <QUuid>

#include <optional>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace corvane {
class AppModel;
class VlcRemote;
}

namespace corvane::ui {

class BusySpinner;
class DiscoveryRecoveryControls;
class FireTVPicker;
class ReservedArea;
class PlaybackControlsView;
class SymbolLabel;
class TVTrustDialog;
class TVTrustSheet;
class ViewRenderer;

class FireTVInspector : public QScrollArea {
    Q_OBJECT
public:
    FireTVInspector(AppModel& model, VlcRemote& remote, bool inMirroring, QWidget* parent = nullptr);
    ~FireTVInspector() override;

    // Submits the typed code at once when VLC holds its challenge, or queues it while VLC is
    // still fetching the challenge (Return in the code field and the pair button).
    void pair();

    // Shows the current state now (the panel also follows every change by itself, once per
    // turn of the event loop).
    void render();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    // Whether the panel does its active work (focus, queued codes, the TV picker's search,
    // the trust sheet): always inside the mirroring sheet, otherwise while that sheet is closed.
    bool isActive() const;
    // Whether the playback controls are shown: in the main window, while VLC is connected and
    // reports playback or was sent something.
    bool showsPlaybackArea() const;

    void build();
    QWidget* buildSharing();
    QWidget* buildConnection();
    void bindReactions();

    void renderSharing();
    void renderConnection();
    void renderTrust();
    void renderStatusLine();
    bool contradictsCodeEntry(const QString& error) const;
    bool savedTVUnreachable() const;
    // Mirroring or the TV that holds the share keep the TV: Forget TV and Change TV are off.
    bool tvHeld() const;
    // The client's sentences as shown beside the panel's controls and the sharing state: none
    // names a control that is disabled or contradicts the state shown.
    QString shownError(const QString& error) const;
    QString shownStatus(const QString& status) const;
    void renderPicker(QWidget* place, FireTVPicker*& picker);
    void renderPlayback();

    void clearQueue();
    // Reactions 4 and 5: a challenge now held sends the queued code of its revision; a code
    // request that ended without a challenge drops it.
    void submitQueuedCode(bool canSubmit);
    void dropQueueWithoutChallenge(bool busy);
    void setCodeFocus(bool focused);
    void trustDialogClosed(TVTrustDialog* dialog);
    void closeTrustDialog();
    std::optional<QString> currentReceiverAddress() const;

    AppModel& m_model;
    VlcRemote& m_remote;
    const bool m_inMirroring;
    ViewRenderer* m_renderer = nullptr;

    // View state.
    bool m_choosingAnotherTV = false;
    QString m_pairingCode;
    // The code queued until its challenge arrives, and the challenge revision it waits for.
    std::optional<QString> m_queuedPIN;
    std::optional<QUuid> m_queuedRevision;
    // A focus change asked for by a reaction, applied once the pass has rendered the field.
    std::optional<bool> m_pendingFocus;

    QWidget* m_content = nullptr;
    QWidget* m_header = nullptr;
    QWidget* m_sharing = nullptr;
    SymbolLabel* m_sharingStatus = nullptr;
    QLabel* m_sharingDetail = nullptr;
    ReservedArea* m_sharingDetailArea = nullptr;
    QWidget* m_stopping = nullptr;
    QPushButton* m_startSharing = nullptr;
    QPushButton* m_stopSharing = nullptr;
    QPushButton* m_retryNetwork = nullptr;
    DiscoveryRecoveryControls* m_recovery = nullptr;
    QWidget* m_recoveryArea = nullptr;
    QPushButton* m_mirror = nullptr;
    QLabel* m_mirrorMessage = nullptr;
    ReservedArea* m_mirrorMessageArea = nullptr;
    QWidget* m_mirrorIdle = nullptr;
    QWidget* m_mirrorRunning = nullptr;
    SymbolLabel* m_mirrorState = nullptr;
    ReservedArea* m_mirrorTexts = nullptr;
    QLabel* m_mirrorRunningMessage = nullptr;
    QLabel* m_mirrorReceiver = nullptr;
    QPushButton* m_stopMirroring = nullptr;
    QWidget* m_vlcGroup = nullptr;
    QWidget* m_connection = nullptr;
    QWidget* m_inlineTrustHost = nullptr;
    TVTrustSheet* m_inlineTrust = nullptr;
    QWidget* m_pairedBlock = nullptr;
    SymbolLabel* m_pairedState = nullptr;
    QLabel* m_pairedAddress = nullptr;
    QWidget* m_pairedButtons = nullptr;
    QPushButton* m_reconnect = nullptr;
    QPushButton* m_forget = nullptr;
    QToolButton* m_changeTV = nullptr;
    QWidget* m_changeTVContent = nullptr;
    QLabel* m_controlExplanation = nullptr;
    QWidget* m_pickerSlot = nullptr;
    QWidget* m_codeEntry = nullptr;
    QLabel* m_codeAddress = nullptr;
    QLineEdit* m_codeField = nullptr;
    QPushButton* m_pairButton = nullptr;
    QPushButton* m_requestCode = nullptr;
    QPushButton* m_cancelCodeRequest = nullptr;
    QPushButton* m_cancelPairing = nullptr;
    QLabel* m_pairingHint = nullptr;
    BusySpinner* m_busy = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_checkConnection = nullptr;
    QWidget* m_playbackArea = nullptr;
    // The pickers of the two places and the playback controls, each made when its place shows.
    FireTVPicker* m_slotPicker = nullptr;
    FireTVPicker* m_changeTVPicker = nullptr;
    PlaybackControlsView* m_playbackControls = nullptr;
    TVTrustDialog* m_trustDialog = nullptr;
};

} // namespace corvane::ui
