#pragma once

// The result of the connection check: one row per check (a coloured status symbol, the title
// and the advice), a progress indicator while a check runs, "Check Again", and "Copy
// Diagnostics", which copies the report without private details. The check, its rows and
// the report belong to the model; the sheet keeps no state of its own and shows the model's
// last report until a new one is complete. The main window presents it while the model's
// `showConnectionCheck` holds; "Done" and Escape close it without stopping a running check.

#include "Corvane/model/ConnectionCheckReport.h"

#include <QDialog>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class BusySpinner;
class ViewRenderer;

class ConnectionCheckSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize sheetSize{620, 570};

    explicit ConnectionCheckSheet(AppModel& model, QWidget* parent = nullptr);

    // The symbol and colour of a status (green, orange, red, or the secondary text colour).
    static QString symbol(ConnectionCheckStatus status);
    QColor color(ConnectionCheckStatus status) const;

private:
    void render();
    void showChecks(const QList<ConnectionCheck>& checks);
    QWidget* makeRow(const ConnectionCheck& check);

    AppModel& m_model;
    ViewRenderer* m_renderer = nullptr;
    BusySpinner* m_progress = nullptr;
    QWidget* m_rows = nullptr;
    QVBoxLayout* m_rowLayout = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_checkAgain = nullptr;
    // The checks the list shows now, so an unchanged report is not laid out again.
    std::optional<QList<ConnectionCheck>> m_shown;
};

} // namespace corvane::ui
