/*
 * Shows what VLC reports as playing and sends transport commands and seeks back to it. Changes of
 * the model or the remote reach render() through the renderer, while buttons go through perform().
 * Slider edits set m_seekPosition and m_seekURI and end in commitSeek(), at once after a drag and
 * after a pause otherwise. While a drag or a commit is pending, VLC's reported position does not
 * overwrite the user's. A new m_seekCommitID outdates earlier commits, and a change of item, or
 * hiding the panel, drops the pending seek.
 */
#include "Corvane/ui/playback/PlaybackControlsView.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SeekSlider.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackTime.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace corvane::ui {

using namespace Qt::Literals::StringLiterals;

namespace {

// The slider holds whole milliseconds, which an int holds up to about 24 days.
int sliderValue(double seconds)
{
    // Written as a negated comparison so that NaN gives 0 too, as zero and negative times do.
    if (!(seconds > 0))
        return 0;
    // 90.5 seconds become 90500; from INT_MAX milliseconds on, the value is capped, because
    // converting a larger double to int is undefined.
    const double milliseconds = std::round(seconds * 1000);
    return milliseconds >= double(INT_MAX) ? INT_MAX : int(milliseconds);
}

// Keeps a position within the item: 130 seconds of a 120-second item become 120, and -5 becomes 0.
double clampedSeconds(double seconds, double duration)
{
    // A negative duration counts as 0, since std::clamp needs its lower bound not to exceed the
    // upper one.
    const double upper = std::max(duration, 0.0);
    if (std::isnan(seconds))
        return 0;
    return std::clamp(seconds, 0.0, upper);
}

QFont timeFont()
{
    // Digits of one width, so the times do not jitter while they count.
    return monospacedFont(TextStyle::caption);
}

} // namespace

PlaybackControlsView::PlaybackControlsView(AppModel& model, VlcRemote& remote, QWidget* parent)
    : QWidget(parent), m_model(model), m_remote(remote)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(9);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    m_icon = new QLabel(this);
    m_icon->setFixedWidth(20);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setAccessibleName(QString()); // decoration only
    header->addWidget(m_icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_title = new ElidedLabel(this);
    QFont titleFont = textFont(TextStyle::callout);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    texts->addWidget(m_title);
    m_subtitle = new QLabel(this);
    m_subtitle->setWordWrap(true);
    applyTextStyle(m_subtitle, TextStyle::caption, true);
    m_subtitle->setMaximumHeight(2 * m_subtitle->fontMetrics().lineSpacing() + 2); // at most two lines
    texts->addWidget(m_subtitle);
    header->addLayout(texts, 1);
    stack->addLayout(header);

    m_strip = new NativeActionStrip(this);
    stack->addWidget(m_strip, 0, Qt::AlignLeft);

    m_timeline = new QWidget(this);
    auto* timeline = new QHBoxLayout(m_timeline);
    timeline->setContentsMargins(0, 0, 0, 0);
    timeline->setSpacing(10);
    m_elapsed = new QLabel(m_timeline);
    m_elapsed->setFont(timeFont());
    m_elapsed->setMinimumWidth(42);
    m_elapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    applyTextStyle(m_elapsed, TextStyle::caption, true);
    m_elapsed->setFont(timeFont());
    m_slider = makeSeekSlider(m_timeline);
    m_slider->setAccessibleName(u"Playback position"_s);
    // The slider counts milliseconds, so an arrow key moves by 1 second and a page step by 10.
    m_slider->setSingleStep(1000);
    m_slider->setPageStep(10000);
    m_total = new QLabel(m_timeline);
    applyTextStyle(m_total, TextStyle::caption, true);
    m_total->setFont(timeFont());
    timeline->addWidget(m_elapsed);
    timeline->addWidget(m_slider, 1);
    timeline->addWidget(m_total);
    stack->addWidget(m_timeline);

    // The slider's press and release are the drag's start and end; every other value change
    // (keys, track clicks, accessibility steps) is an edit outside a drag.
    QObject::connect(m_slider, &QSlider::sliderPressed, this, [this] { beginDrag(); });
    QObject::connect(m_slider, &QSlider::sliderReleased, this, [this] { endDrag(); });
    QObject::connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        if (m_slider->isSliderDown() && !m_isSeeking)
            return; // the handle of an abandoned drag, until the mouse lets go
        // Runs for drag moves as well as for keys; editSeekPosition() tells them apart by
        // m_isSeeking. render() blocks the slider's signals, so its own updates do not arrive
        // here.
        editSeekPosition(value / 1000.0);
    });

    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    // Watches the whole playback state but passes on just the URI: a mere position report also
    // reaches itemChanged(), which then moves the slider along.
    m_renderer->onChange([this] { return m_remote.nowPlaying(); },
                         [this](const std::optional<VlcPlaybackState>& now) {
                             itemChanged(now ? std::optional(now->uri) : std::nullopt);
                         });
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

PlaybackControlsView::~PlaybackControlsView()
{
    // The commit task is not a child object of the view, so it is stopped here; its QPointer
    // covers a resumption after the view is gone.
    m_seekCommitTask.cancel();
}

// Goes from the most specific source to the least: the model's title, the last item sent, a sent
// queue, then a general name.
QString PlaybackControlsView::title() const
{
    if (!m_model.nowPlayingTitle().isEmpty())
        return m_model.nowPlayingTitle();
    // The send is named as it was listed when sent, whatever folder shows now.
    if (m_model.lastSentItemID())
        return m_model.lastSentItemName().value_or(u"Sent to VLC on Fire TV"_s);
    if (!m_model.sentQueueIDs().isEmpty())
        return u"Sent to VLC on Fire TV"_s;
    return u"VLC on Fire TV"_s;
}

// A reported playback state wins over everything else. Without one, the vega kind points the user
// to the Fire TV remote, and other kinds show the connection's progress.
QString PlaybackControlsView::subtitle() const
{
    if (const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying())
        return now->playing ? u"Playing on Fire TV"_s : u"Paused on Fire TV"_s;
    if (m_remote.kind() == VlcKind::vega) {
        if (m_model.lastSentItemID() || !m_model.sentQueueIDs().isEmpty())
            return u"Sent to VLC · use the Fire TV remote."_s;
        return u"Use the Fire TV remote for playback controls."_s;
    }
    if (m_remote.connectionState() == VlcConnectionState::connected)
        return u"Waiting for VLC to report playback."_s;
    return m_remote.statusMessage();
}

QString PlaybackControlsView::stateSymbol() const
{
    if (const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying())
        return now->playing ? u"play.fill"_s : u"pause.fill"_s;
    return u"tv"_s;
}

bool PlaybackControlsView::controlsIdle() const
{
    // Either side being busy disables the transport buttons and the slider, and also makes a
    // delayed seek give up when its time comes.
    return !m_remote.isBusy() && !m_model.isBusy();
}

// Runs a transport command as a task started for this view. The command receives the remote as its
// argument, so the closures in controlActions() need not capture it.
void PlaybackControlsView::perform(std::function<QCoro::Task<void>(VlcRemote&)> command)
{
    // The user takes over the transport: a play-when-prepared request is dropped at once.
    m_model.cancelPreparedPlayback();
    VlcRemote* remote = &m_remote;
    spawn(this, [remote, command = std::move(command)](std::stop_token) -> QCoro::Task<void> {
        co_await command(*remote);
    });
}

QList<IconAction> PlaybackControlsView::controlActions() const
{
    const bool idle = controlsIdle();
    const bool seekable = m_remote.canSeek() && idle;
    const bool playing = m_remote.nowPlaying() && m_remote.nowPlaying()->playing;
    // The method only builds the list, but the closures later call perform(), which is not const.
    auto* self = const_cast<PlaybackControlsView*>(this);
    QList<IconAction> actions{
        {u"Rewind 10 seconds"_s, u"gobackward.10"_s, seekable, {},
         [self] { self->perform([](VlcRemote& remote) { return remote.skip(-10); }); }},
        {playing ? u"Pause on TV"_s : u"Resume on TV"_s, playing ? u"pause.fill"_s : u"play.fill"_s,
         m_remote.canControl() && m_remote.hasFreshPlayback() && idle, {},
         [self] {
             // Decided when the command runs, from what VLC reports then.
             self->perform([](VlcRemote& remote) {
                 // The label was chosen when the list was built. If VLC has paused since, a click
                 // on "Pause on TV" resumes instead.
                 const bool nowPlaying = remote.nowPlaying() && remote.nowPlaying()->playing;
                 return nowPlaying ? remote.pause() : remote.resume();
             });
         }},
        {u"Forward 10 seconds"_s, u"goforward.10"_s, seekable, {},
         [self] { self->perform([](VlcRemote& remote) { return remote.skip(10); }); }},
    };
    if (m_remote.capabilities().stop) {
        actions.append({u"Stop on TV"_s, u"stop.fill"_s, m_remote.canControl() && idle, {}, [self] {
                            // perform() expects a task, so the plain stop() call is wrapped in a
                            // coroutine that finishes at once.
                            self->perform([](VlcRemote& remote) -> QCoro::Task<void> {
                                remote.stop();
                                co_return;
                            });
                        }});
    }
    return actions;
}

// Records the wanted position together with its item. During a drag that is all, and the release
// commits it; otherwise each edit restarts the delay. Three arrow presses in quick succession from
// 60 seconds thus send one seek to 63.
void PlaybackControlsView::editSeekPosition(double seconds)
{
    const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying();
    if (!now || !m_remote.canSeek())
        return;
    // Clamped against the duration known now, as the slider's range may stem from an earlier
    // report.
    m_seekPosition = clampedSeconds(seconds, now->durationSeconds);
    m_seekURI = now->uri;
    if (!m_isSeeking)
        commitSeek(true);
    m_renderer->schedule();
}

void PlaybackControlsView::beginDrag()
{
    m_isSeeking = true;
    // Ties the drag to the item under it, so that itemChanged() can abandon it even before the
    // handle has moved.
    m_seekURI = m_remote.nowPlaying() ? std::optional(m_remote.nowPlaying()->uri) : std::nullopt;
    // A commit still waiting from an earlier key press would otherwise fire in the middle of the
    // drag.
    m_seekCommitTask.cancel();
    m_seekCommitTask = TaskHandle();
    m_renderer->schedule();
}

void PlaybackControlsView::endDrag()
{
    // A drag abandoned meanwhile (another item, the panel hidden) sends nothing; the slider
    // shows VLC's position again.
    if (m_isSeeking) {
        // Cleared before the commit, so that itemChanged() can follow VLC again once the commit is
        // over.
        m_isSeeking = false;
        commitSeek(false);
    }
    m_renderer->schedule();
}

// Sends m_seekPosition to VLC, after seekDelay if asked. The conditions are checked here and again
// in the task, because item, connection and busy state can change during the wait.
void PlaybackControlsView::commitSeek(bool afterDelay)
{
    const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying();
    // Without this a position chosen in one item could be applied to the next one.
    if (!m_seekURI || !now || now->uri != *m_seekURI) {
        cancelSeek();
        return;
    }
    m_seekCommitTask.cancel();
    m_seekCommitID = QUuid::createUuid();
    const QUuid id = m_seekCommitID;
    const QUrl uri = *m_seekURI;
    // Item and position are copied, since later edits overwrite the members while this task waits.
    const double position = m_seekPosition;
    QPointer<PlaybackControlsView> self(this);
    // Each commit replaces the previous one, so a burst of changes sends one seek.
    m_seekCommitTask = TaskHandle::start([self, id, uri, afterDelay, position](std::stop_token stop) -> QCoro::Task<void> {
        if (afterDelay) {
            try {
                co_await sleepFor(seekDelay, stop);
            } catch (const OperationCancelled&) {
                // Whoever cancelled the task has taken care of the members already, so it leaves
                // them alone.
                co_return;
            }
        }
        if (!self)
            co_return;
        const auto sameItem = [&] { return self->m_remote.nowPlaying() && self->m_remote.nowPlaying()->uri == uri; };
        // The stop request and the ID both guard against a newer edit; the rest asks whether the
        // seek still makes sense and can be sent now.
        if (!stop.stop_requested() && self->m_seekCommitID == id && sameItem() && self->m_remote.canSeek()
            && self->controlsIdle()) {
            self->m_model.cancelPreparedPlayback();
            VlcRemote* remote = &self->m_remote;
            const double target = position;
            co_await remote->seek(target);
            // During the seek the view may have been destroyed or a newer commit begun, whose
            // handle and URI must not be cleared here.
            if (!self || stop.stop_requested() || self->m_seekCommitID != id)
                co_return;
            // An empty handle means that no commit is pending, which lets itemChanged() follow
            // VLC's position again.
            self->m_seekCommitTask = TaskHandle();
            self->m_seekURI.reset();
            self->synchronizePosition();
            self->m_renderer->schedule();
            co_return;
        }
        // The seek could not be sent, for instance because another command was running. It is
        // dropped, not retried, and the slider returns to VLC's position.
        if (self->m_seekCommitID == id) {
            self->m_seekCommitTask = TaskHandle();
            self->synchronizePosition();
            self->m_renderer->schedule();
        }
    });
}

// Overwrites the user's choice with VLC's last report, or with 0 when nothing plays, so callers
// make sure that no drag or commit still needs it.
void PlaybackControlsView::synchronizePosition()
{
    const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying();
    m_seekPosition = now ? clampedSeconds(now->positionSeconds, now->durationSeconds) : 0;
}

void PlaybackControlsView::cancelSeek()
{
    // A fresh ID outdates a task that is already past its wait and would not notice the
    // cancellation in time.
    m_seekCommitID = QUuid::createUuid();
    m_seekCommitTask.cancel();
    m_seekCommitTask = TaskHandle();
    m_seekURI.reset();
    m_isSeeking = false;
}

void PlaybackControlsView::itemChanged(const std::optional<QUrl>& uri)
{
    if (m_seekURI && (!uri || *uri != *m_seekURI))
        cancelSeek(); // a drag in progress is abandoned: its moves and its release send nothing
    // Reports for the same item keep arriving during a drag or a pending commit; following them
    // would pull the slider back from where the user put it.
    if (!m_isSeeking && !m_seekCommitTask.isValid())
        synchronizePosition();
}

void PlaybackControlsView::showEvent(QShowEvent* event)
{
    // Spontaneous events come from the window system, such as restoring a minimized window; just a
    // show by the application itself starts afresh from VLC's position.
    if (!event->spontaneous()) {
        synchronizePosition();
        m_renderer->renderNow();
    }
    QWidget::showEvent(event);
}

void PlaybackControlsView::hideEvent(QHideEvent* event)
{
    // Minimizing the window keeps a pending seek, while hiding the panel drops it together with
    // any drag.
    if (!event->spontaneous())
        cancelSeek();
    QWidget::hideEvent(event);
}

void PlaybackControlsView::render()
{
    m_icon->setPixmap(SymbolIcon::icon(stateSymbol(), palette().color(QPalette::Highlight)).pixmap(20, 20));
    m_title->setFullText(title());
    setPlainText(m_subtitle, subtitle());

    const VlcCapabilities capabilities = m_remote.capabilities();
    const bool stripShown = capabilities.playPause || capabilities.seek || capabilities.stop;
    if (stripShown) {
        const QList<IconAction> actions = controlActions();
        m_strip->setActions(actions);
        // None of these actions has a menu, so the plain width fits them all: three give 3 * 34 +
        // 6 = 108 pixels, four with Stop give 142.
        m_strip->setFixedSize(int(NativeActionStrip::plainSegmentWidth * actions.size() + 6), 24);
    }
    m_strip->setVisible(stripShown);

    const std::optional<VlcPlaybackState>& now = m_remote.nowPlaying();
    // Without a positive duration the slider would have no range to seek in.
    const bool timelineShown = now && now->durationSeconds > 0;
    m_timeline->setVisible(timelineShown);
    if (timelineShown) {
        // The text follows the handle during a drag and VLC's report otherwise.
        const QString elapsed = PlaybackTime::text(m_isSeeking ? m_seekPosition : now->positionSeconds);
        m_elapsed->setText(elapsed);
        m_total->setText(PlaybackTime::text(now->durationSeconds));
        m_slider->setAccessibleDescription(elapsed);
        // Setting the range or the value emits valueChanged, which would be taken for a user's
        // edit and send a seek.
        const QSignalBlocker blocker(m_slider);
        m_slider->setRange(0, sliderValue(now->durationSeconds));
        // The handle stays under the mouse while it is held, even after the drag was abandoned.
        if (!m_slider->isSliderDown())
            m_slider->setValue(sliderValue(clampedSeconds(m_seekPosition, now->durationSeconds)));
        m_slider->setEnabled(m_remote.canSeek() && controlsIdle());
    }
}

} // namespace corvane::ui
