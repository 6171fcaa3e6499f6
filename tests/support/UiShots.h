#pragma once

#include <QString>

namespace corvane::test {

// Where window tests put their pictures for a person to look at: build/ui-shots/ in the
// source tree, or $CORVANE_UI_SHOTS when set. The folder is made on first use.
QString uiShotsDirectory();

// The path of the PNG for one picture; `name` is reduced to letters, digits, '-', '_' and '.'
// so a test name can be used as it is. A `folder` (reduced the same way) keeps a series of
// pictures together in a subfolder of its own.
QString uiShotPath(const QString& name, const QString& folder = {});

} // namespace corvane::test
