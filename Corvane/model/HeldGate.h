#pragma once

#include <QPointer>

#include <cstdint>

namespace corvane {

class AppModel;

// An operation's hold on the model's gate, taken where the operation sets `isBusy` itself. The
// operation still ends the gate itself (endOperation) on every ordinary way out; when an
// exception leaves it while this very hold is still current, the hold frees the gate, so a
// failing later step never leaves the model busy for good. A model already gone is not
// touched. `take` false holds nothing (an operation that runs inside another's gate).
class HeldGate {
public:
    explicit HeldGate(AppModel& model, bool take = true);
    ~HeldGate();
    HeldGate(const HeldGate&) = delete;
    HeldGate& operator=(const HeldGate&) = delete;

private:
    QPointer<AppModel> m_model;
    int m_exceptions;
    std::uint64_t m_taking = 0; // the model's count of takings when this one took it; 0: none
};

} // namespace corvane
