#pragma once

#include "shell/windows/UploaderLogController.h"
#include "transfers/UploaderProtocol.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTableWidget;
class ServerAPI;

namespace Ui {
class UploaderController;
}

/// The bulk uploader's progress window: one row per file with its progress and a cancel button,
/// totals in bytes and files, one button that starts, cancels all and closes, and a log. Closing
/// it while uploads run asks first. Main thread only; uploads report back to it there.
class UploaderController : public QWidget
{
    Q_OBJECT
public:
    explicit UploaderController(QWidget* parent = nullptr);
    ~UploaderController() override;

    QList<std::shared_ptr<UploaderProtocol>> items() const { return m_items; }
    /// Replaces the list and reloads the table.
    void setItems(const QList<std::shared_ptr<UploaderProtocol>>& items);
    /// Not used by this window; kept for its opener.
    std::shared_ptr<ServerAPI> serverApi;

    /// Start, cancel all, or close, by the window's state.
    void allButtonPressed();
    /// A row's cancel: removes the row before the start, cancels its upload while running.
    void cancelItem(int row);
    /// Opens a window with the log as it is now.
    void showLog();
    /// Whether the window may close now; while uploads run it asks in a sheet and says no.
    bool confirmClose();
    /// Cancels every upload when running.
    void stopAll();

    bool running() const { return m_running; }
    bool isFinished() const { return m_finished; }
    quint64 bytesTotal() const { return m_bytesTotal; }
    quint64 bytesRead() const { return m_bytesRead; }
    double filesUploaded() const { return m_filesUploaded; }
    std::optional<QString> log() const { return m_log; }
    QStringList errors() const { return m_errors; }
    UploaderLogController* logController() const { return m_logController; }

    QTableWidget* tableView() const;
    QPushButton* allButton() const;
    QProgressBar* totalProgress() const;
    QLabel* progressTextField() const;
    QLabel* filesProgressTextField() const;
    QProgressBar* fileProgress() const;
    QPushButton* logButton() const;
    /// The row's cancel button, or nothing.
    QPushButton* statusButton(int row) const;

    /// "2/2929 Kb processed": both counts in the unit that fits `done`.
    static QString bytesProgressText(quint64 done, quint64 total);

signals:
    /// The completion alert is up (tests, pictures).
    void completionAlertShown(QMessageBox* alert);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void uploaderFinished(const std::shared_ptr<UploaderProtocol>& uploader, bool error, bool retry, const QString& message);
    void appendLog(const QString& line);
    void reloadTable();
    void scheduleReload();
    void updateRow(int row);

    std::unique_ptr<Ui::UploaderController> m_ui;
    QList<std::shared_ptr<UploaderProtocol>> m_items;
    QPointer<UploaderLogController> m_logController;
    QPointer<QWidget> m_watchedWindow;
    // Sizes as they were at the start, so the totals add up whatever happens to the files.
    QHash<const UploaderProtocol*, quint64> m_startSizes;
    QSet<const UploaderProtocol*> m_reported;
    QSet<const UploaderProtocol*> m_failed;
    bool m_running = false;
    quint64 m_bytesTotal = 0;
    quint64 m_bytesRead = 0;
    double m_filesUploaded = 0;
    bool m_finished = false;
    bool m_finishedMsgShown = false;
    bool m_reloadScheduled = false;
    bool m_closing = false;
    std::optional<QString> m_log;
    QStringList m_errors;
};
