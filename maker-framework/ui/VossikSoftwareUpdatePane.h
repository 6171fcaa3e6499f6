#pragma once

#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikUpdate.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QMessageBox;

namespace vossik {

class VossikActionButton;

// Whether an update's download address may be opened, and how to install what it gives.
class VossikUpdatePresentationRules {
public:
    VossikUpdatePresentationRules() = delete;

    // The update's address for the "retail" and "development" channels when it is https with
    // a host and without user name or password; otherwise none.
    static std::optional<QUrl> downloadURL(const VossikProduct& product, const std::optional<VossikUpdate>& update);
    // One sentence chosen by the address's file extension.
    static QString installationInstructions(const QString& productName, const QUrl& source);
};

// The view of one software-update check: the installed product, the outcome of the last
// check or the update found, and the actions on it. Fetching an update only opens its
// address in the browser and tells the user how to install it. The host passes its state
// (again whenever it changes) with setConfiguration(); what the user did with the shown
// update lives in the pane while it is on screen. Main thread only.
class VossikSoftwareUpdatePane : public QWidget {
    Q_OBJECT
public:
    struct Configuration {
        std::optional<VossikUpdate> update;
        bool checking = false;
        QString statusMessage;
        std::function<bool(const VossikUpdate&)> isCurrentUpdate;
        std::function<void()> check;
        std::function<void(const QString&)> ignore;
        std::function<void()> close;
        std::function<void()> releaseNotes;
        // "Quit for Update": the host's orderly quit (default: the application's).
        std::function<void()> quit;
    };

    explicit VossikSoftwareUpdatePane(VossikProduct product, QWidget* parent = nullptr);
    ~VossikSoftwareUpdatePane() override;

    void setConfiguration(Configuration configuration);
    const Configuration& configuration() const { return m_configuration; }

    bool downloadOpened() const { return m_downloadOpened; }
    const QString& handoffMessage() const { return m_handoffMessage; }

    // Reveals this program's executable in the file manager (org.freedesktop.FileManager1),
    // else opens its folder.
    static bool showCurrentApplication();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool stillCurrent(const VossikUpdate& update) const;
    void requestDownload(const VossikUpdate& update);
    void openDownload(const VossikUpdate& update);
    void resetHandoff();
    void render();

    const VossikProduct m_product;
    Configuration m_configuration;
    std::optional<VossikUpdate> m_pendingDownload;
    bool m_downloadOpened = false;
    QString m_handoffMessage;
    bool m_active = false;
    QWidget* m_body = nullptr;
    QPointer<VossikActionButton> m_defaultButton;
    QPointer<VossikActionButton> m_cancelButton;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace vossik
