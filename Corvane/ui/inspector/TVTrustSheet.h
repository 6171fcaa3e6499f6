#pragma once

// Asks the user to confirm the certificate of VLC's HTTPS interface on a TV before a PIN or a
// saved pairing is sent to it: the TV's address and the SHA-256 fingerprint of its
// certificate, answered with "Trust and Continue" or "Cancel". The sheet holds only the
// request it was made for, so an answer always names the prompt that was on screen; neither
// button closes it (the inspector shows it only while the TV client holds a prompt).
//
// Keys: Escape answers "Cancel". Return (or Enter) answers "Trust and Continue" only for a
// press that began after the sheet appeared and is not an automatic repeat: a Return still
// held from the address field must never trust a certificate the user has not seen.

#include "Corvane/vlc/VlcRemote.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace corvane::ui {

class TVTrustSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 440;

    TVTrustSheet(RemoteTrust request, VlcRemote& remote, QWidget* parent = nullptr);

    const RemoteTrust& request() const { return m_request; }
    // The answers, as the buttons give them.
    void cancel();
    void trustAndContinue();
    // True once a Return may answer (the turn after the sheet appeared).
    bool acceptsReturn() const { return m_armed; }

    QLabel* hostLabel() const { return m_host; }
    QLabel* fingerprintLabel() const { return m_fingerprint; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* trustButton() const { return m_trust; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const RemoteTrust m_request;
    QPointer<VlcRemote> m_remote;
    QLabel* m_host;
    QLabel* m_fingerprint;
    QPushButton* m_cancel;
    QPushButton* m_trust;
    bool m_armed = false;
    quint64 m_shownCount = 0;
};

// The window-modal dialog the main window's inspector shows the sheet in. Closing it any
// other way than through the prompt going away (the window's close button) is a dismissal,
// which the inspector answers by cancelling the pending prompt.
class TVTrustDialog : public QDialog {
    Q_OBJECT
public:
    TVTrustDialog(RemoteTrust request, VlcRemote& remote, QWidget* parent);
    TVTrustSheet* sheet() const { return m_sheet; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TVTrustSheet* m_sheet;
};

} // namespace corvane::ui
