#pragma once

// The head of the library column: the title of the level being browsed (one line), a small
// spinner while the model is busy, and below them the media-type filter, on a soft purple to
// teal gradient.

#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QToolButton;

namespace corvane::ui {

class BusySpinner;
class ElidedLabel;

// A segmented picker: one exclusive segment per choice, at most 350 pixels wide. It reports
// only the user's choices; setSelected() changes nothing it reports.
class MediaFilterPicker : public QWidget {
    Q_OBJECT
public:
    explicit MediaFilterPicker(const QStringList& labels, QWidget* parent = nullptr);

    void setSelected(int index);
    int selected() const;
    QToolButton* segment(int index) const;
    int count() const;

Q_SIGNALS:
    void chosen(int index);

private:
    QButtonGroup* m_group;
};

class LibraryHeader : public QWidget {
    Q_OBJECT
public:
    explicit LibraryHeader(const QStringList& filterLabels, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setBusy(bool busy);

    ElidedLabel* titleLabel() const { return m_title; }
    BusySpinner* spinner() const { return m_spinner; }
    MediaFilterPicker* filter() const { return m_filter; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedLabel* m_title;
    BusySpinner* m_spinner;
    MediaFilterPicker* m_filter;
};

} // namespace corvane::ui
