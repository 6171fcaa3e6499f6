#pragma once

// The open panel: the file dialog through which the model asks the user for files or folders.
// It is window-independent (not a sheet), opened with open() so no event loop nests, and
// awaited; symbolic links are never resolved, so choosing a link gives the link's own path.
// Qt's own dialog is used on every desktop, so every setting below has the same effect.

#include "Corvane/model/AppModel.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <stop_token>

class QFileDialog;

namespace corvane::ui {

struct OpenPanelRequest {
    QString title;
    QString prompt;      // the confirming button
    QString message;     // a line above the buttons; empty for none
    bool chooseFiles = true;
    bool chooseFolders = false;
    bool multiple = false;
    QStringList extensions; // without dots; empty: any file
    QString directory;      // where the panel starts; empty: the user's home
    bool canCreateFolders = true;
    std::stop_token closing; // when requested, the panel closes as cancelled
};

class FileDialogPanel {
public:
    // The chosen items as file URLs; empty when the user cancels.
    static QCoro::Task<QList<QUrl>> choose(OpenPanelRequest request);

    // The model's open panel (`AppModel::openPanelHandler`): files or one kind of folder.
    static QCoro::Task<QList<QUrl>> chooseForModel(AppModel::OpenPanelSettings settings);
    static OpenPanelRequest request(const AppModel::OpenPanelSettings& settings);

    // The dialog choose() shows, set up but not opened (for tests).
    static QFileDialog* makeDialog(const OpenPanelRequest& request);
};

} // namespace corvane::ui
