#pragma once

// The row of icon buttons below the library table: at the leading edge a strip to add and
// remove shared items and to open the library actions menu (128 × 24), at the trailing edge a
// strip to queue, attach subtitles, prepare and play the selection on the TV (176 × 24).
// Every flag is computed from the model and the TV client on each render; a strip is given a
// new list only when a title or a flag changed, and every action reads the model again when
// it runs.

#include "Corvane/ui/playback/IconAction.h"

#include <QList>
#include <QWidget>

#include <optional>
#include <vector>

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

class NativeActionStrip;

class SelectionActions : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize sourceStripSize{128, 24};
    static constexpr QSize playStripSize{176, 24};

    explicit SelectionActions(AppModel& model, QWidget* parent = nullptr);

    void render();

    // The three actions of the leading strip, the five of the trailing one, and the nine
    // entries of the "Library actions" menu (absent entries are separators).
    QList<IconAction> sourceActions();
    QList<IconAction> playActions();
    std::vector<std::optional<IconAction>> libraryActionItems();

    NativeActionStrip* sourceStrip() const { return m_sources; }
    NativeActionStrip* playStrip() const { return m_play; }

private:
    AppModel& m_model;
    VlcRemote& m_remote;
    NativeActionStrip* m_sources;
    NativeActionStrip* m_play;
    QStringList m_sourceSignature;
    QStringList m_playSignature;
};

} // namespace corvane::ui
