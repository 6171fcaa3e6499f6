#pragma once

#include "maker-framework/VossikCrashReports.h"
#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikSupportService.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>
#include <stop_token>

class QLineEdit;
class QTextEdit;

namespace vossik {

class VossikActionButton;
class VossikFormCanvas;
class VossikWindow;

// The form in which the user writes to the maker's support; created with a pending crash
// report it becomes the crash-report form, pre-filled with the diagnostic, which can also
// dismiss the report. Kept after closing; present() shows it again.
class VossikSupportWindow : public QObject {
    Q_OBJECT
public:
    // `email` pre-fills the reply field. `service` replaces the one made for the product
    // (tests point it at their own service).
    VossikSupportWindow(const VossikProduct& product, const QString& email,
                        std::optional<VossikPendingCrashReport> incident,
                        std::shared_ptr<VossikSupportService> service = {}, QObject* parent = nullptr);
    ~VossikSupportWindow() override;

    VossikWindow* window() const { return m_window; }
    const std::optional<VossikPendingCrashReport>& incident() const { return m_incident; }
    bool isSending() const { return m_sending; }
    bool isSubmitted() const { return m_submitted; }
    bool isClosing() const { return m_closing; }

    void present();

private:
    struct Sent;

    void buildForm();
    void submit();
    void dismissIncident();
    void finish(std::int64_t serial, const Sent& sent);
    void showSending();
    void showReceived(const std::optional<QUrl>& receipt, bool savedReceipt);
    void showPage(QWidget* page);
    void windowWillClose();
    QString systemProfile() const;

    VossikProduct m_product;
    std::optional<VossikPendingCrashReport> m_incident;
    std::shared_ptr<VossikSupportService> m_service;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_subject = nullptr;
    QTextEdit* m_report = nullptr;
    VossikActionButton* m_includeSystem = nullptr;
    VossikActionButton* m_submitButton = nullptr;
    VossikFormCanvas* m_form = nullptr;
    // Stops the running send; a crash report's send is never stopped (its marker must be
    // written when the maker accepted it).
    std::optional<std::stop_source> m_submission;
    std::int64_t m_requestSerial = 0;
    bool m_closing = false;
    bool m_submitted = false;
    bool m_sending = false;
    VossikWindow* m_window = nullptr;
    QPointer<QWidget> m_transientPage; // the sending or received page on show
};

} // namespace vossik
