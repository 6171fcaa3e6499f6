#pragma once

// The foot of the library column and its warning line.
//
// LibraryStatusBar: the item count of the level (absent while the queue is shown), the
// model's status line, and at most one activity: "Loading previews" while previews load,
// else the bytes sent while streams are served.
//
// MessageRow: one warning text, selectable, on a light orange band, with a dismiss button
// when a dismiss action is given.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QFrame;
class QLabel;

namespace corvane::ui {

class BusySpinner;
class ElidedLabel;
class PlaybackNotice;

struct StatusBarState {
    std::optional<qsizetype> itemCount; // absent: no count and no divider
    QString statusMessage;
    int previewRequests = 0;
    int activeStreams = 0;
    std::uint64_t bytesSent = 0;
};

class LibraryStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit LibraryStatusBar(QWidget* parent = nullptr);

    void render(const StatusBarState& state);

    // "1 item", otherwise "<n> items" (zero included).
    static QString itemCountText(qsizetype count);

    QLabel* countLabel() const { return m_count; }
    QFrame* countDivider() const { return m_countDivider; }
    ElidedLabel* messageLabel() const { return m_message; }
    BusySpinner* previewSpinner() const { return m_previewSpinner; }
    QLabel* previewLabel() const { return m_previewLabel; }
    QLabel* sentLabel() const { return m_sent; }

private:
    QLabel* m_count;
    QFrame* m_countDivider;
    ElidedLabel* m_message;
    BusySpinner* m_previewSpinner;
    QLabel* m_previewLabel;
    QLabel* m_sent;
};

class MessageRow : public QWidget {
    Q_OBJECT
public:
    // Without a dismiss action the row has no button.
    explicit MessageRow(std::function<void()> dismiss = {}, QWidget* parent = nullptr);

    void setMessage(const QString& message);
    QString message() const;
    PlaybackNotice* notice() const { return m_notice; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PlaybackNotice* m_notice;
};

} // namespace corvane::ui
