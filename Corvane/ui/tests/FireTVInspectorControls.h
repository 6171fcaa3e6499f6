#pragma once

// The Fire TV panel's controls as its tests find them: by object name, or a view made for a
// place by its type (the one not retired, since a retired view is hidden at once and deleted
// later); the certificate prompt in the panel's window.

#include "Corvane/ui/inspector/DiscoveryRecoveryControls.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/inspector/TVTrustSheet.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/ui/tv/FireTVPicker.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace corvane::ui::inspector_controls {

template <typename T>
T* named(const QWidget& panel, const char* name)
{
    return panel.findChild<T*>(QString::fromLatin1(name));
}

// The view of type T inside `within` that is not retired.
template <typename T>
T* shownView(const QWidget& within)
{
    for (T* view : within.findChildren<T*>()) {
        if (!view->isHidden())
            return view;
    }
    return nullptr;
}

inline QWidget* header(const QWidget& p) { return named<QWidget>(p, "inspectorHeader"); }
inline QWidget* sharingSection(const QWidget& p) { return named<QWidget>(p, "sharingSection"); }
inline SymbolLabel* sharingStatus(const QWidget& p) { return named<SymbolLabel>(p, "sharingStatus"); }
inline QLabel* sharingDetail(const QWidget& p) { return named<QLabel>(p, "sharingDetail"); }
inline QWidget* stoppingIndicator(const QWidget& p) { return named<QWidget>(p, "stoppingIndicator"); }
inline QPushButton* startSharingButton(const QWidget& p) { return named<QPushButton>(p, "startSharingButton"); }
inline QPushButton* stopSharingButton(const QWidget& p) { return named<QPushButton>(p, "stopSharingButton"); }
inline QPushButton* retryNetworkButton(const QWidget& p) { return named<QPushButton>(p, "retryNetworkButton"); }
inline DiscoveryRecoveryControls* recoveryControls(const QWidget& p) { return named<DiscoveryRecoveryControls>(p, "discoveryRecoveryControls"); }
inline QPushButton* mirrorButton(const QWidget& p) { return named<QPushButton>(p, "mirrorButton"); }
inline QLabel* mirrorMessageLabel(const QWidget& p) { return named<QLabel>(p, "mirrorMessage"); }
inline QWidget* vlcGroup(const QWidget& p) { return named<QWidget>(p, "vlcGroup"); }
inline QWidget* connectionSection(const QWidget& p) { return named<QWidget>(p, "connectionSection"); }
inline QWidget* pairedBlock(const QWidget& p) { return named<QWidget>(p, "pairedBlock"); }
inline SymbolLabel* pairedState(const QWidget& p) { return named<SymbolLabel>(p, "pairedState"); }
inline QLabel* pairedAddress(const QWidget& p) { return named<QLabel>(p, "pairedAddress"); }
inline QPushButton* reconnectButton(const QWidget& p) { return named<QPushButton>(p, "reconnectButton"); }
inline QPushButton* forgetButton(const QWidget& p) { return named<QPushButton>(p, "forgetButton"); }
inline QToolButton* changeTVDisclosure(const QWidget& p) { return named<QToolButton>(p, "changeTVDisclosure"); }
inline QWidget* changeTVContent(const QWidget& p) { return named<QWidget>(p, "changeTVContent"); }
inline QLabel* controlExplanationLabel(const QWidget& p) { return named<QLabel>(p, "controlExplanation"); }
inline QWidget* receiverPickerSlot(const QWidget& p) { return named<QWidget>(p, "receiverPickerSlot"); }
inline QWidget* codeEntry(const QWidget& p) { return named<QWidget>(p, "codeEntry"); }
inline QLabel* codeAddress(const QWidget& p) { return named<QLabel>(p, "codeAddress"); }
inline QLineEdit* codeField(const QWidget& p) { return named<QLineEdit>(p, "codeField"); }
inline QPushButton* pairButton(const QWidget& p) { return named<QPushButton>(p, "pairButton"); }
inline QPushButton* requestCodeButton(const QWidget& p) { return named<QPushButton>(p, "requestCodeButton"); }
inline QPushButton* cancelCodeRequestButton(const QWidget& p) { return named<QPushButton>(p, "cancelCodeRequestButton"); }
inline QPushButton* cancelPairingButton(const QWidget& p) { return named<QPushButton>(p, "cancelPairingButton"); }
inline QLabel* pairingHint(const QWidget& p) { return named<QLabel>(p, "pairingHint"); }
inline BusySpinner* busyIndicator(const QWidget& p) { return named<BusySpinner>(p, "contactingVLC"); }
inline QLabel* statusLine(const QWidget& p) { return named<QLabel>(p, "vlcStatusLine"); }
inline QPushButton* checkConnectionButton(const QWidget& p) { return named<QPushButton>(p, "checkConnectionButton"); }
inline QWidget* playbackArea(const QWidget& p) { return named<QWidget>(p, "playbackArea"); }
// The TV picker shown now (in the unpaired block or under "Change TV"), and the playback
// controls while the playback area shows.
inline FireTVPicker* receiverPicker(const QWidget& p) { return shownView<FireTVPicker>(p); }
inline PlaybackControlsView* playbackControls(const QWidget& p) { return shownView<PlaybackControlsView>(p); }
// The certificate prompt: the main window's sheet, or the mirroring panel's inline one.
inline TVTrustDialog* trustDialog(const QWidget& p) { return shownView<TVTrustDialog>(*p.window()); }
inline TVTrustSheet* inlineTrustSheet(const QWidget& p) { return shownView<TVTrustSheet>(*named<QWidget>(p, "inlineTrustHost")); }
// Whether the code entry tells that a typed code waits for its challenge: its hint says so and
// the pair button is off.
inline bool showsQueuedCode(const QWidget& p)
{
    return !pairingHint(p)->isHidden() && !pairButton(p)->isEnabled()
        && pairingHint(p)->text()
               == QStringLiteral("Your code will be submitted when its matching challenge arrives. Cancel to discard it.");
}

} // namespace corvane::ui::inspector_controls
