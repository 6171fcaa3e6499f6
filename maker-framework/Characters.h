#pragma once

// User-perceived characters (extended grapheme clusters), the unit in which the framework's
// texts are cut and counted; never UTF-16 units or bytes.

#include <QString>

namespace vossik::characters {

// The first `count` characters of `text` (all of it when shorter); never splits one.
QString first(const QString& text, qsizetype count);
// Whether `text` has more than `limit` characters; stops counting at the limit.
bool exceeds(const QString& text, qsizetype limit);

} // namespace vossik::characters
