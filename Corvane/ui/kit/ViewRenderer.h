#pragma once

// Folds the change signals of the model and services a view reads into one render per turn
// of the event loop: any number of watched signals within one turn give one pass. A pass
// first runs the change reactions, in the order they were declared, then the render.
// A reaction reads its value on every pass, compares it with the last value it saw and runs
// only when it differs; the value at declaration is the first one seen, so a reaction never
// runs for the initial value.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvane::ui {

class ViewRenderer : public QObject {
    Q_OBJECT
public:
    explicit ViewRenderer(QObject* parent = nullptr);

    void setRender(std::function<void()> render) { m_render = std::move(render); }

    // Schedules a pass whenever `signal` of `sender` fires.
    template <typename Sender, typename Signal>
    void watch(const Sender* sender, Signal signal)
    {
        connect(sender, signal, this, [this] { schedule(); });
    }

    // Declares a change reaction (after those already declared).
    template <typename Read, typename React>
    void onChange(Read read, React react)
    {
        using Value = std::decay_t<decltype(read())>;
        auto last = std::make_shared<Value>(read());
        m_reactions.push_back([read = std::move(read), react = std::move(react), last]() mutable {
            Value now = read();
            if (now == *last)
                return;
            *last = now;
            react(now);
        });
    }

    // Asks for a pass in the next turn of the event loop (once, however often it is asked).
    void schedule();
    // Runs the pass now (a view's first render, before it is shown).
    void renderNow();
    int passCount() const { return m_passes; }

private:
    void pass();

    std::function<void()> m_render;
    std::vector<std::function<void()>> m_reactions;
    bool m_scheduled = false;
    int m_passes = 0;
};

} // namespace corvane::ui
