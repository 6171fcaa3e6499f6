#pragma once

// A slider for a position in time: a left click on its track puts the handle under the pointer
// and starts a drag there (the style's default steps by a page toward the pointer instead).

class QSlider;
class QWidget;

namespace corvane::ui {

QSlider* makeSeekSlider(QWidget* parent);

} // namespace corvane::ui
