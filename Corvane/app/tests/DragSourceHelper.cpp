// A second program for the whole-program tests: a small window that starts a drag when the
// mouse is pressed in it, as a file manager (file URLs, offering to copy or link them) or any
// other program (any type) would. On its standard output, one line each: "dragging" when the
// drag has begun, "over: ACTION" each time the answer of the window under the pointer changes
// (what a person sees in the pointer's shape), and how the drop ended ("dropped: copy",
// "dropped: link", "dropped: move", "dropped: ignore").
//
//   corvane_drag_source --title T --urls URL...
//   corvane_drag_source --title T --type TYPE --data TEXT

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextStream>
#include <QUrl>

#include <cstdio>

namespace {

class DragSource : public QLabel {
public:
    DragSource(QList<QUrl> urls, QString type, QByteArray data, Qt::DropActions actions)
        : m_urls(std::move(urls)), m_type(std::move(type)), m_data(std::move(data)), m_actions(actions)
    {
        setText(QStringLiteral("Drag from here"));
        setAlignment(Qt::AlignCenter);
        setMinimumSize(200, 150);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* mime = new QMimeData;
        if (!m_urls.isEmpty())
            mime->setUrls(m_urls);
        if (!m_type.isEmpty())
            mime->setData(m_type, m_data);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction action) { report("over", action); });
        std::printf("dragging\n");
        std::fflush(stdout);
        const Qt::DropAction action = drag->exec(m_actions, m_actions & Qt::CopyAction ? Qt::CopyAction : Qt::MoveAction);
        report("dropped", action);
    }

private:
    static void report(const char* what, Qt::DropAction action)
    {
        std::printf("%s: %s\n", what,
                    action == Qt::CopyAction   ? "copy"
                    : action == Qt::LinkAction ? "link"
                    : action == Qt::MoveAction ? "move"
                                               : "ignore");
        std::fflush(stdout);
    }

    QList<QUrl> m_urls;
    QString m_type;
    QByteArray m_data;
    Qt::DropActions m_actions;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QStringList arguments = QApplication::arguments().mid(1);
    QString title = QStringLiteral("Drag Source");
    QList<QUrl> urls;
    QString type;
    QByteArray data;
    // A file manager offers to copy or link (and to move only with Shift held).
    const Qt::DropActions actions = Qt::CopyAction | Qt::LinkAction;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == u"--title" && i + 1 < arguments.size()) {
            title = arguments.at(++i);
        } else if (argument == u"--type" && i + 1 < arguments.size()) {
            type = arguments.at(++i);
        } else if (argument == u"--data" && i + 1 < arguments.size()) {
            data = arguments.at(++i).toUtf8();
        } else if (argument == u"--urls") {
            while (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(u"--"))
                urls.append(QUrl(arguments.at(++i)));
        }
    }
    DragSource source(urls, type, data, actions);
    source.setWindowTitle(title);
    source.show();
    return application.exec();
}
