#pragma once

#include <QByteArray>
#include <QString>

namespace corvane {

// The secrets of a broadcast (its token and its code) come from the kernel's random source
// (getrandom), never from a seeded generator: whoever guesses them watches the screen.

// `count` bytes from getrandom(2). Without a working random source no broadcast can be made
// secret, so a failure other than an interruption ends the program.
QByteArray secureRandomBytes(int count);
// A version-4 UUID in its 36-character lower-case text form.
QString randomUUIDText();
// A uniformly drawn integer from 0 to bound - 1 (bound > 0), by rejecting the biased range.
quint32 randomBelow(quint32 bound);

} // namespace corvane
