#pragma once

#include "Corvane/common/Cancellation.h"

#include <QPointer>

namespace corvane {

// A model operation that resumes after its model was destroyed must not go on: it ends as
// cancelled, which its callers already treat as "nothing more to do".
template <typename Model>
void requirePresent(const QPointer<Model>& model)
{
    if (!model)
        throw OperationCancelled();
}

} // namespace corvane
