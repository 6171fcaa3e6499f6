// The connection check: the local diagnostics and the direct connection to the TV, run under
// the operation gate, and the copy of the report.

#include "Corvane/model/AppModel.h"

#include "Corvane/model/ConnectionChecker.h"
#include "Corvane/server/MediaServer.h"

#include <QPointer>

namespace corvane {

void AppModel::configureConnectionCheck()
{
    // Blocking steps of the diagnostics go through the file-work queue; with the model gone the
    // step's caller ends with OperationCancelled.
    ConnectionDiagnostics::FileSteps fileSteps = [model = QPointer<AppModel>(this)](
                                                     std::function<void()> step) -> QCoro::Task<void> {
        if (!model)
            throw OperationCancelled();
        co_await model->fileWork(std::move(step));
    };
    m_connectionChecker = std::make_unique<ConnectionChecker>(*m_server, *m_remote, std::move(fileSteps));
    connect(m_connectionChecker.get(), &ConnectionChecker::diagnosticsChanged, this, &AppModel::changed);
}

const std::optional<ConnectionCheckReport>& AppModel::diagnostics() const
{
    return m_connectionChecker->diagnostics();
}

QCoro::Task<void> AppModel::checkConnection()
{
    if (m_checkingConnection || m_isBusy || m_shuttingDown)
        co_return;
    if (!beginOperation())
        co_return;
    setCheckingConnection(true);
    setShowConnectionCheck(true);
    // A selected file is tested even when its row carries an issue; a folder or nothing
    // leaves the choice to the diagnostics.
    std::optional<QString> mediaID;
    if (const std::optional<LibraryRow> row = selectedRow(); row && !row->isFolder)
        mediaID = row->id;
    const QPointer<AppModel> self(this);
    std::optional<ConnectionCheckReport> report;
    try {
        report = co_await m_connectionChecker->check(mediaID);
    } catch (const OperationCancelled&) {
        // The model (or its checker) went away meanwhile.
    }
    if (!self)
        co_return;
    if (report)
        m_connectionChecker->setDiagnostics(std::move(report));
    setCheckingConnection(false);
    endOperation(true);
}

void AppModel::copyDiagnostics()
{
    const std::optional<ConnectionCheckReport>& report = diagnostics();
    if (!report || !m_environment.pasteboard)
        return;
    m_environment.pasteboard->clearContents();
    m_environment.pasteboard->setString(report->redactedText());
    setStatusMessage(QStringLiteral("Copied the connection report without media names, paths, addresses or credentials."));
}

} // namespace corvane
