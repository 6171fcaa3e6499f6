#pragma once

// The screen-mirroring sheet: what to capture (a display or one window, listed again every
// 3 seconds while the form shows), the picture quality, frame rate, latency trade-off, system
// audio with its timing and the pointer, then the receiver (the paired VLC, VLC's Browse list
// or the TV's web browser). It can swap its form for a second Fire TV panel to pair VLC in
// place and back, asks before any broadcast that devices other than the paired VLC could
// open, and hands the choices to the model's start, which closes the sheet when it accepts.
// The main window presents it while the model's `showMirroring` holds; each presentation
// starts from fresh state. The sheet never stops a broadcast and never captures anything.
//
// The source listing runs off the GUI thread; a listing whose run was stopped (the pairing
// panel opened, the sheet closed) changes nothing but `loading`.

#include "Corvane/mirroring/MirrorOptions.h"
#include "Corvane/mirroring/MirrorSource.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <QList>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;
class QWidget;

namespace corvane {
class AppModel;
class VlcRemote;
}

namespace corvane::ui {

class BusySpinner;
class DialogPresenter;
class FireTVInspector;
class MediaFilterPicker;
class ReservedArea;
class ViewRenderer;
template <typename Key>
class KeyedTask;

// The receivers the sheet offers, in the order it lists them.
enum class MirrorDestination { paired, browse, browser };
inline constexpr std::array<MirrorDestination, 3> allMirrorDestinations {MirrorDestination::paired, MirrorDestination::browse,
                                                                         MirrorDestination::browser};
// "Paired VLC", "VLC Browse", "TV Browser".
QString mirrorDestinationLabel(MirrorDestination destination);

class ScreenMirrorView : public QDialog {
    Q_OBJECT
public:
    // What Start hands over: the model's startMirroring unless a caller gives another.
    using StartMirroring = std::function<QCoro::Task<void>(MirrorSource, MirrorOptions, bool sendToTV)>;

    static constexpr int sheetWidth = 560;
    // The slider's steps: -20...20 of 25 ms each.
    static constexpr int audioTimingStep = 25;
    static constexpr int audioTimingSteps = 20;
    // The pause between two listings of the sources.
    static constexpr std::chrono::milliseconds refreshPause {3000};

    ScreenMirrorView(AppModel& model, VlcRemote& remote, QWidget* parent = nullptr);
    ScreenMirrorView(AppModel& model, VlcRemote& remote, StartMirroring start, QWidget* parent = nullptr);
    ~ScreenMirrorView() override;

    // "No adjustment", or "<n> ms earlier" / "<n> ms later".
    static QString audioTimingLabel(int offsetMilliseconds);

    // The sheet's own closing (Cancel, Escape, the window's close button): refused while the
    // pairing panel shows and VLC is busy; a close the model asks for always goes through.
    void reject() override;

protected:
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    QWidget* buildCapture();
    QWidget* buildReceiver();
    QWidget* buildPairingPanel();
    QDialog* makeConfirmation(QWidget* window);
    void bindState();
    // Keeps the fixed width and takes the height of what the sheet shows now.
    void fitHeight();

    void render();
    void renderSources();
    void setShowingPairing(bool shown);
    void startAction();
    void launch();
    QCoro::Task<std::function<void()>> refreshLoop(bool showingPairing, std::stop_token stop);
    QCoro::Task<void> loadSources(std::stop_token stop);

    std::optional<MirrorSource> selection() const;
    bool vlcConnected() const;
    bool canStart() const;
    bool dismissBlocked() const;
    void declinePendingTrust();

    AppModel& m_model;
    VlcRemote& m_remote;
    StartMirroring m_start;

    // View state, fresh for each presentation.
    QList<MirrorSource> m_sources;
    QString m_selected;
    bool m_offeredInitialSource = false;
    MirrorOptions m_options;
    bool m_loading = false;
    std::optional<QString> m_errorMessage;
    bool m_confirmBrowser = false;
    MirrorDestination m_destination = MirrorDestination::browser;
    bool m_showingPairing = false;
    bool m_showingAudioTiming = false;

    ViewRenderer* m_renderer = nullptr;
    KeyedTask<bool>* m_refresh = nullptr;
    DialogPresenter* m_confirmation = nullptr;
    // The sources the picker lists now, so an unchanged listing is not rebuilt.
    QList<MirrorSource> m_listed;

    QWidget* m_form = nullptr;
    QWidget* m_pairingPanel = nullptr;
    FireTVInspector* m_pairingInspector = nullptr;
    QWidget* m_progressRow = nullptr;
    QWidget* m_sourceRow = nullptr;
    QComboBox* m_source = nullptr;
    QComboBox* m_quality = nullptr;
    QComboBox* m_frameRate = nullptr;
    QComboBox* m_optimize = nullptr;
    QCheckBox* m_audio = nullptr;
    QToolButton* m_audioTiming = nullptr;
    QWidget* m_audioTimingContent = nullptr;
    QLabel* m_audioTimingValue = nullptr;
    QSlider* m_audioSlider = nullptr;
    ReservedArea* m_audioNotePlace = nullptr;
    QLabel* m_audioNote = nullptr;
    QCheckBox* m_cursor = nullptr;
    MediaFilterPicker* m_receiver = nullptr;
    QStackedWidget* m_receiverDetails = nullptr;
    QWidget* m_pairedRows = nullptr;
    QLabel* m_vlcState = nullptr;
    QCheckBox* m_browseToggle = nullptr;
    QLabel* m_browseHint = nullptr;
    QLabel* m_browserHint = nullptr;
    QWidget* m_currentReceiverRow = nullptr;
    QLabel* m_currentReceiver = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_mirrorMessage = nullptr;
    QPushButton* m_pair = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_back = nullptr;
};

} // namespace corvane::ui
