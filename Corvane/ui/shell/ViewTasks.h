#pragma once

// How views run asynchronous work on the main thread.
//
// spawn: a control's action that awaits one model operation. QCoro tasks start eagerly, so the
// task is posted to the event loop first and started there: the click handler returns before
// any of the operation runs, as a control's action must. The view neither keeps, awaits nor
// cancels the task; the operation's own gate decides what a repeated request does.
//
// KeyedTask: work a view runs for a value it shows (a search for the picked TV, the sources of
// a sheet). Giving it a new key, or hiding the view, stops the run under way and drops its
// result; showing the view again starts a run for the current key.

#include "Corvane/common/TaskCancellation.h"

#include <QCoro/QCoroTask>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace corvane::ui {

// Posts `body` (a callable taking a std::stop_token and returning QCoro::Task<void>) to the
// event loop and starts it there on a task handle; nothing runs when `context` is gone by then.
template <typename Body>
void spawn(QObject* context, Body body)
{
    TaskHandle::post([context = QPointer<QObject>(context), body = std::move(body)](std::stop_token stop) -> QCoro::Task<void> {
        if (context)
            co_await body(stop);
    });
}

// A control's action on one object (the model): starts a task awaiting `operation(target)`,
// with nothing run when `context` or `target` is gone by the time it starts.
template <typename Target, typename Operation>
void spawnOn(QObject* context, Target& target, Operation operation)
{
    spawn(context, [target = QPointer<Target>(&target), operation = std::move(operation)](std::stop_token) -> QCoro::Task<void> {
        if (target)
            co_await operation(*target);
    });
}

template <typename Key>
class KeyedTask : public QObject {
public:
    // The work for one key: it awaits what it needs (stopping at its cancellable steps when
    // the token asks) and returns what to do with the result; that is done only while the run
    // is still the current one.
    using Work = std::function<QCoro::Task<std::function<void()>>(Key key, std::stop_token stop)>;

    KeyedTask(QWidget* view, Work work) : QObject(view), m_view(view), m_work(std::move(work))
    {
        view->installEventFilter(this);
    }
    ~KeyedTask() override { stopRun(); }

    // Starts a run for `key` unless one for an equal key is current; a run for another key
    // is stopped first. While the view is hidden the key is only remembered.
    void setKey(Key key)
    {
        if (m_key && *m_key == key && (m_run.isValid() || !m_view->isVisible()))
            return;
        m_key = std::move(key);
        restart();
    }
    const std::optional<Key>& key() const { return m_key; }
    // True while a run's work has not ended.
    bool isRunning() const { return m_run.isValid() && !m_run.isFinished(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_view) {
            if (event->type() == QEvent::Hide)
                stopRun();
            else if (event->type() == QEvent::Show && m_key && !m_run.isValid())
                restart();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void stopRun()
    {
        ++m_generation;
        m_run.cancel();
        m_run = TaskHandle();
    }

    void restart()
    {
        stopRun();
        if (!m_view->isVisible())
            return;
        const quint64 generation = m_generation;
        QPointer<KeyedTask> self(this);
        Work work = m_work;
        Key key = *m_key;
        m_run = TaskHandle::start([self, generation, work = std::move(work), key = std::move(key)](
                                      std::stop_token stop) -> QCoro::Task<void> {
            std::function<void()> apply = co_await work(key, stop);
            if (self && self->m_generation == generation && !stop.stop_requested() && apply)
                apply();
        });
    }

    QWidget* m_view;
    Work m_work;
    std::optional<Key> m_key;
    TaskHandle m_run;
    quint64 m_generation = 0;
};

} // namespace corvane::ui
