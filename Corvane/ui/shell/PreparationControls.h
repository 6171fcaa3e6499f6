#pragma once

// The strip at the foot of the library's table area that reports on prepared copies. While a
// preparation runs (whatever the selection): a spinner until the first fraction, then a
// 100-pixel bar, the running step, "Plays on TV when ready" for a play-when-ready request, and
// "Cancel Preparation". Otherwise, for a single selected video or audio file: whether Play on
// TV uses a prepared copy, and the file's seek readiness. Otherwise nothing. Whatever it shows,
// it keeps one height, so the action row above it never moves.

#include "Corvane/media-tools/SeekReadiness.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class BusySpinner;

class PreparationControls : public QWidget {
    Q_OBJECT
public:
    enum class Shown { nothing, progress, readiness };
    static constexpr int progressBarWidth = 100;

    explicit PreparationControls(AppModel& model, QWidget* parent = nullptr);

    void render();
    Shown shown() const { return m_shown; }

    // The text of a readiness status.
    static QString readinessText(SeekReadiness::Status status);

    BusySpinner* spinner() const { return m_spinner; }
    QProgressBar* progressBar() const { return m_bar; }
    QLabel* messageLabel() const { return m_message; }
    QLabel* whenReadyLabel() const { return m_whenReady; }
    QPushButton* cancelButton() const { return m_cancel; }
    QWidget* preparedLabel() const { return m_prepared; }
    QWidget* originalLabel() const { return m_original; }
    QLabel* readinessLabel() const { return m_readiness; }

private:
    void cancel();

    AppModel& m_model;
    Shown m_shown = Shown::nothing;
    QWidget* m_progressStrip;
    BusySpinner* m_spinner;
    QProgressBar* m_bar;
    QLabel* m_message;
    QLabel* m_whenReady;
    QPushButton* m_cancel;
    QWidget* m_readinessColumn;
    QWidget* m_prepared;
    QWidget* m_original;
    QLabel* m_readiness;
};

} // namespace corvane::ui
