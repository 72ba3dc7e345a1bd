#pragma once

#include "transfers/LocalEditController.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

/// The browser's controller as the shell sees it: its local-edit sessions and its loading
/// state. The browser window itself is not here yet; showing it reveals the drive instead.
class DLPController : public QObject
{
    Q_OBJECT
public:
    explicit DLPController(QObject* parent = nullptr);
    ~DLPController() override;

    /// While true the shell ignores further requests to open the browser.
    bool loading = false;
    /// Local-edit sessions by server path (backslashes, no leading one).
    QMap<QString, std::shared_ptr<LocalEditController>> localEditControllers;

    void reloadShares();
    void open(const QString& path, bool showIcons);
    void refreshCurrentItem();
    /// Ends every local-edit session and empties localEditControllers.
    void cleanup();
    /// Shows the window (the drive in the file manager for now).
    void showWindow();
    void closeWindow();

    /// Edits the server file locally: a session for the path (kept in localEditControllers),
    /// its copy downloaded and, once complete, opened and watched.
    std::shared_ptr<LocalEditController> editLocally(const QString& serverPath);

signals:
    void windowClosed();
};
