#pragma once

// The detail column of the main window, top to bottom: the library header (hidden while the
// queue is shown), the message row (while there is a message), the library area or the queue
// area, the maker's notice card and product banner (while there are such), and the status
// bar. The areas are filled by the library table and the queue views. While the queue shows,
// the message row sits in the queue view's message place (under the list of the section shown),
// so a message moves none of its controls.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedWidget;
class QVBoxLayout;

namespace corvane::ui {

class LibraryHeader;
class LibraryStatusBar;
class MessageRow;

class LibraryContent : public QWidget {
    Q_OBJECT
public:
    LibraryContent(const QStringList& filterLabels, std::function<void()> dismissMessage, QWidget* parent = nullptr);

    void setShowQueue(bool showQueue);
    void setMessage(const std::optional<QString>& message);
    // Puts the view of the library level (the table with its actions) or of the queue in place.
    void setLibraryArea(QWidget* area);
    // `messagePlace`: an empty widget with a box layout inside `area` where the message row goes
    // while the queue shows; none: it stays above the area.
    void setQueueArea(QWidget* area, QWidget* messagePlace = nullptr);
    // Puts the maker's notice card or product banner in place (none: removes it); the one
    // replaced is deleted later.
    void setNoticeCard(QWidget* card);
    void setProductBanner(QWidget* banner);
    QWidget* noticeCard() const { return m_noticeCard; }
    QWidget* productBanner() const { return m_productBanner; }

    LibraryHeader* header() const { return m_header; }
    MessageRow* messageRow() const { return m_message; }
    LibraryStatusBar* statusBar() const { return m_statusBar; }
    QWidget* libraryArea() const { return m_libraryArea; }
    QWidget* queueArea() const { return m_queueArea; }
    bool showsQueue() const;

private:
    void replaceArea(QWidget*& slot, QWidget* area);
    void replaceMakerView(QWidget*& slot, QWidget* view, int index);
    void placeMessage();

    LibraryHeader* m_header;
    MessageRow* m_message;
    QStackedWidget* m_areas;
    QWidget* m_libraryArea;
    QWidget* m_queueArea;
    QWidget* m_queueMessagePlace = nullptr;
    QVBoxLayout* m_makerViews;
    QWidget* m_noticeCard = nullptr;
    QWidget* m_productBanner = nullptr;
    LibraryStatusBar* m_statusBar;
};

} // namespace corvane::ui
