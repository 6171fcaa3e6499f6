#pragma once

// The subtitle sheet: the external subtitles of the one video selected in the library. It
// names the video, picks the preferred subtitle, lists the nearby and attached subtitles
// (attached ones can be detached), attaches SRT or VTT files through the open panel or by a
// drop on the sheet, asks for the folder beside a movie shared on its own, and starts a
// prepared copy that carries the preferred subtitle. It keeps no state of its own: it shows
// the model's fields and every control ends in one operation of the model. The main window
// presents it while the model's `showSubtitles` holds; "Done" and Escape close it.

#include "Corvane/library/MediaSubtitle.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace corvane {
class AppModel;

}

namespace corvane::ui {

class ViewRenderer;

class SubtitleSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize sheetSize{570, 440};

    explicit SubtitleSheet(AppModel& model, QWidget* parent = nullptr);

    // Whether a drop of these URLs is taken: subtitles can be managed, and every URL is a
    // local file URL (no host, or "localhost") of a file that is not a folder, with the
    // extension "srt" or "vtt" in any letter case.
    static bool acceptsDrop(const AppModel& model, const QList<QUrl>& urls);

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void render();
    void showSubtitles(const QList<MediaSubtitle>& subtitles);
    QWidget* makeRow(const MediaSubtitle& subtitle);
    void showNotice(const std::optional<QString>& notice);

    AppModel& m_model;
    ViewRenderer* m_renderer = nullptr;
    QLabel* m_videoName = nullptr;
    QComboBox* m_picker = nullptr;
    QWidget* m_noticeSlot = nullptr;
    QStackedWidget* m_list = nullptr;
    QWidget* m_rows = nullptr;
    QVBoxLayout* m_rowLayout = nullptr;
    QToolButton* m_add = nullptr;
    QAction* m_attach = nullptr;
    QAction* m_allow = nullptr;
    QPushButton* m_prepare = nullptr;
    bool m_started = false;
    // What the list, the picker and the banner show now, so an unchanged value is not rebuilt.
    std::optional<QList<MediaSubtitle>> m_shown;
    std::optional<QStringList> m_pickerItems;
    std::optional<std::optional<QString>> m_shownNotice;
};

} // namespace corvane::ui
