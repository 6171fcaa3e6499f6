#pragma once

// Lists of rows laid out in a box layout that ends in a stretch.

class QBoxLayout;

namespace corvane::ui {

// Takes every item but the last (the stretch) out of `layout`; their widgets are hidden at once
// and deleted from the event loop, so the rows that replace them appear in one step.
void clearRows(QBoxLayout* layout);

} // namespace corvane::ui
