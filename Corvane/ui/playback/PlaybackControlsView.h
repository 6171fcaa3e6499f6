#pragma once

// The now-playing panel of the Fire TV inspector: what VLC on the TV plays or was last sent,
// whether it plays, the transport strip (rewind and forward 10 s, pause or resume, stop where
// the interface has it) and, while VLC reports an item with a known length, a seek slider
// between the elapsed and the total time. It holds only the slider's seek bookkeeping; the rest
// is read from the model and the TV client on every render, and every button hands one
// command to the client.
//
// Seeking: a drag sends one seek when it ends, with the released position; value changes
// outside a drag (keys, track clicks, accessibility steps) send one seek 0.3 s after the last
// of a burst. A seek belongs to the item VLC showed when it was made: when VLC reports another
// item (or nothing), or the panel is hidden, a pending seek or a drag is dropped unsent.

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/ui/playback/IconAction.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QSlider;

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

class ElidedLabel;
class NativeActionStrip;
class ViewRenderer;

class PlaybackControlsView : public QWidget {
    Q_OBJECT
public:
    // The quiet time after the last value change outside a drag before the seek goes out.
    static constexpr std::chrono::milliseconds seekDelay{300};

    PlaybackControlsView(AppModel& model, VlcRemote& remote, QWidget* parent = nullptr);
    ~PlaybackControlsView() override;

    QString title() const;
    QString subtitle() const;
    QList<IconAction> controlActions() const;
    // The state icon's symbol: "tv", "play.fill" or "pause.fill".
    QString stateSymbol() const;

    // The seek bookkeeping.
    bool isSeeking() const { return m_isSeeking; }
    double seekPosition() const { return m_seekPosition; }
    const std::optional<QUrl>& seekURI() const { return m_seekURI; }
    bool commitPending() const { return m_seekCommitTask.isValid(); }
    void editSeekPosition(double seconds);
    void commitSeek(bool afterDelay);
    void synchronizePosition();
    void cancelSeek();

    ElidedLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    NativeActionStrip* strip() const { return m_strip; }
    QWidget* timeline() const { return m_timeline; }
    QSlider* slider() const { return m_slider; }
    QLabel* elapsedLabel() const { return m_elapsed; }
    QLabel* totalLabel() const { return m_total; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void beginDrag();
    void endDrag();
    void itemChanged(const std::optional<QUrl>& uri);
    void perform(std::function<QCoro::Task<void>(VlcRemote&)> command);
    bool controlsIdle() const;
    void render();

    AppModel& m_model;
    VlcRemote& m_remote;

    bool m_isSeeking = false;
    double m_seekPosition = 0;
    std::optional<QUrl> m_seekURI;
    TaskHandle m_seekCommitTask;
    QUuid m_seekCommitID = QUuid::createUuid();

    QLabel* m_icon = nullptr;
    ElidedLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    NativeActionStrip* m_strip = nullptr;
    QWidget* m_timeline = nullptr;
    QLabel* m_elapsed = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_total = nullptr;
    ViewRenderer* m_renderer = nullptr;
};

} // namespace corvane::ui
