/*
 * Builds a file dialog from a request, shows it without nesting an event loop, and hands back the
 * picked URLs from a coroutine. chooseForModel() turns the model's settings into a request through
 * request() and passes that to choose(), which gets its dialog from makeDialog(). The dialog has
 * no parent, so whoever calls makeDialog() owns it; choose() deletes its own once the wait is
 * over.
 */
#include "Corvane/ui/shell/FileDialogPanel.h"

#include "Corvane/ui/kit/PlainText.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>

namespace corvane::ui {

QFileDialog* FileDialogPanel::makeDialog(const OpenPanelRequest& request)
{
    auto* dialog = new QFileDialog(nullptr, request.title,
        request.directory.isEmpty() ? QDir::homePath() : request.directory);
    dialog->setObjectName(QStringLiteral("openPanel"));
    // The dialog has to outlive its own closing, because choose() reads selectedUrls() after it
    // has finished.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::DontResolveSymlinks, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Read-only: no "New Folder", and nothing in the panel renames or deletes.
    dialog->setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
    // Only a request for folders alone gets Directory mode, where `multiple` is not consulted.
    // With both flags set the dialog picks files.
    if (request.chooseFolders && !request.chooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!request.extensions.isEmpty()) {
        QStringList patterns;
        // The extensions "mkv" and "mp4" become the single filter "*.mkv *.mp4".
        for (const QString& extension : request.extensions)
            patterns << QStringLiteral("*.") + extension;
        dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
    }
    if (!request.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, mnemonicFreeText(request.prompt));
    if (!request.message.isEmpty()) {
        auto* message = new QLabel(dialog);
        message->setObjectName(QStringLiteral("openPanelMessage"));
        setPlainText(message, request.message);
        message->setWordWrap(true);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return dialog;
}

// The request is taken by value so that it lives in the coroutine's frame; a reference could
// dangle once the caller goes on during the wait.
QCoro::Task<QList<QUrl>> FileDialogPanel::choose(OpenPanelRequest request)
{
    // A stop requested before the start ends here, with no dialog built.
    if (request.closing.stop_requested())
        co_return QList<QUrl>();
    QPointer<QFileDialog> dialog = makeDialog(request);
    dialog->open();
    // Closed as cancelled from the event loop, never inside the caller that asks for it.
    std::stop_callback closing(request.closing, [dialog] {
        if (!dialog)
            return;
        QMetaObject::invokeMethod(
            dialog.data(), [dialog] {
                if (dialog)
                    dialog->reject();
            },
            Qt::QueuedConnection);
    });
    // A timeout of -1 waits without limit. This form of the wait gives an optional, so it is
    // tested before its value is read.
    const std::optional<int> result = co_await qCoro(dialog.data(), &QDialog::finished, std::chrono::milliseconds(-1));
    QList<QUrl> chosen;
    if (dialog && result && *result == QDialog::Accepted)
        chosen = dialog->selectedUrls();
    // The coroutine may resume while the dialog is still emitting finished(), so the dialog is
    // deleted from the event loop and not on the spot.
    if (dialog)
        dialog->deleteLater();
    co_return chosen;
}

OpenPanelRequest FileDialogPanel::request(const AppModel::OpenPanelSettings& settings)
{
    OpenPanelRequest request;
    request.title = settings.title;
    request.prompt = settings.prompt;
    request.message = settings.message;
    request.chooseFiles = !settings.folders;
    request.chooseFolders = settings.folders;
    request.multiple = settings.multiple;
    request.extensions = settings.fileTypes;
    // A directory that is no local file leaves the field empty, and makeDialog() then starts in
    // the home directory.
    if (settings.directory.isLocalFile())
        request.directory = settings.directory.toLocalFile();
    request.canCreateFolders = settings.canCreateFolders;
    request.closing = settings.closing;
    return request;
}

QCoro::Task<QList<QUrl>> FileDialogPanel::chooseForModel(AppModel::OpenPanelSettings settings)
{
    OpenPanelRequest asked = request(settings);
    co_return co_await choose(std::move(asked));
}

} // namespace corvane::ui
