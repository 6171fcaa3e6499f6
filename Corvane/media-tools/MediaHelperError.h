#pragma once

#include "Corvane/common/Error.h"

#include <QString>

namespace corvane {

// Why a media tool run did not produce its output. Thrown as Failure<MediaHelperError>.
enum class MediaHelperError {
    missingTools, // the tool is not an executable file at its absolute path
    timedOut,     // the tool outlived its time-out and was stopped
    cancelled,    // the owner cancelled the work (cancelAll), before or during the run
    failed,       // the tool ended with a non-zero status or by a signal
    tooLarge,     // the tool wrote more than the caller's output cap
};

QString sentence(MediaHelperError error);

} // namespace corvane
