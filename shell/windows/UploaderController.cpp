/*
 * Runs a list of uploads and shows how far they have got. The all button starts them; each then
 * reports through two callbacks: progress only schedules a redraw, while the end is queued for
 * uploaderFinished(), which keeps the totals, the log and the error list. It counts an upload
 * once, and the last report turns the button into Close. Cancelling a started upload only asks it
 * to stop, and its report does the counting. An event filter on the top-level window catches
 * closing and asks first while uploads run.
 */
#include "shell/windows/UploaderController.h"
#include "ui_UploaderController.h"

#include "shell/windows/UploaderLogController.h"
#include "shell/windows/WindowAlerts.h"

#include "common/Utilities.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>

namespace {

enum Column { filenameColumn = 0, progressColumn = 1, statusColumn = 2 };

// Dynamic property of a status button with the row it was last drawn for; its click handler reads
// it.
const char* rowProperty = "row";

// Uploads without a server path all become "unknown", so together they take one entry in the error
// list.
QString orUnknown(const std::optional<QString>& path)
{
    return path.value_or(QStringLiteral("unknown"));
}

} // namespace

UploaderController::UploaderController(QWidget* parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::UploaderController>())
{
    m_ui->setupUi(this);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(filenameColumn, QHeaderView::Stretch);
    connect(m_ui->allButton, &QPushButton::clicked, this, &UploaderController::allButtonPressed);
    connect(m_ui->logButton, &QPushButton::clicked, this, &UploaderController::showLog);
}

UploaderController::~UploaderController()
{
    // The pointer is guarded: it is null when the watched window was destroyed first.
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
}

QTableWidget* UploaderController::tableView() const { return m_ui->tableView; }
QPushButton* UploaderController::allButton() const { return m_ui->allButton; }
QProgressBar* UploaderController::totalProgress() const { return m_ui->totalProgress; }
QLabel* UploaderController::progressTextField() const { return m_ui->progressTextField; }
QLabel* UploaderController::filesProgressTextField() const { return m_ui->filesProgressTextField; }
QProgressBar* UploaderController::fileProgress() const { return m_ui->fileProgress; }
QPushButton* UploaderController::logButton() const { return m_ui->logButton; }

QPushButton* UploaderController::statusButton(int row) const
{
    // The cell holds a container with the button inside, so the button has to be searched for. A
    // row that has not been built yet has no cell widget.
    QWidget* cell = m_ui->tableView->cellWidget(row, statusColumn);
    return cell ? cell->findChild<QPushButton*>() : nullptr;
}

void UploaderController::setItems(const QList<std::shared_ptr<UploaderProtocol>>& items)
{
    // To be set before the start: the run is complete when the number of reports equals the size
    // of this list.
    m_items = items;
    reloadTable();
}

void UploaderController::showEvent(QShowEvent* event)
{
    // Return presses the one button, and closing the window asks first while uploads run.
    m_ui->allButton->setDefault(true);
    // The top-level window can be another widget than this one and can change when this one gets a
    // new parent, so it is looked up at each show and the filter moves along.
    if (QWidget* frame = window(); frame != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = frame;
        frame->installEventFilter(this);
    }
    QWidget::showEvent(event);
}

bool UploaderController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::Close) {
        // m_closing is set once the user has chosen Stop, so the second close passes without
        // another question.
        if (!m_closing && !confirmClose()) {
            // Ignoring the event keeps the window open, and returning true ends its delivery here.
            // The answer comes later, from the sheet.
            event->ignore();
            return true;
        }
        m_closing = true;
        stopAll();
    }
    return QWidget::eventFilter(watched, event);
}

void UploaderController::allButtonPressed()
{
    // Tested before m_running, which is false after the run too and would start everything again.
    if (m_finished) {
        window()->close();
        return;
    }
    if (!m_running) {
        m_errors.clear();
        // An empty log, as opposed to none, marks the run as started: from here on cancelItem() no
        // longer removes rows.
        m_log = QString();
        m_bytesTotal = 0;
        m_bytesRead = 0;
        m_filesUploaded = 0;
        m_startSizes.clear();
        m_reported.clear();
        m_failed.clear();
        // At least 1, because a progress bar with the range 0 to 0 shows a busy indicator.
        m_ui->fileProgress->setMaximum(std::max<int>(1, int(m_items.size())));
        m_ui->fileProgress->setValue(0);
        for (const std::shared_ptr<UploaderProtocol>& uploader : std::as_const(m_items)) {
            const quint64 size = uploader->totalSize();
            m_bytesTotal += size;
            m_startSizes.insert(uploader.get(), size);
            // The upload stores this callback itself; a shared pointer in it would keep the upload
            // alive for good.
            const std::weak_ptr<UploaderProtocol> weak = uploader;
            uploader->setFinished([self = QPointer(this), weak](bool error, bool retry, const QString& message) {
                // cancel() reports at once, inside the caller; the window takes it up afterwards.
                QTimer::singleShot(0, self, [self, weak, error, retry, message] {
                    // The queued call owns neither side: if the window or the upload is gone by
                    // now, the report is dropped.
                    if (const std::shared_ptr<UploaderProtocol> ended = weak.lock(); ended && self)
                        self->uploaderFinished(ended, error, retry, message);
                });
            });
            // The value passed in is ignored, since updateRow() asks the upload for its progress
            // when the row is drawn.
            uploader->setProgress([self = QPointer(this)](double) {
                if (self)
                    self->scheduleReload();
            });
        }
        m_running = true;
        m_ui->allButton->setText(QStringLiteral("Cancel All"));
        // A loop of its own, so that the byte total is complete and all callbacks are in place
        // before the first upload starts.
        for (const std::shared_ptr<UploaderProtocol>& uploader : std::as_const(m_items))
            uploader->start();
        return;
    }
    m_running = false;
    m_ui->allButton->setText(QStringLiteral("Finishing"));
    // Stays disabled until the last upload has reported; uploaderFinished() then enables it as
    // Close.
    m_ui->allButton->setEnabled(false);
    // Only our own uploads: other work of the application keeps its requests.
    for (const std::shared_ptr<UploaderProtocol>& uploader : std::as_const(m_items))
        uploader->cancel();
}

void UploaderController::cancelItem(int row)
{
    if (row < 0 || row >= m_items.size())
        return;
    // Once started a row stays until its upload has reported, so that every file is counted.
    if (!m_log) {
        m_items.removeAt(row);
        reloadTable();
        return;
    }
    m_items.at(row)->cancel();
}

void UploaderController::uploaderFinished(const std::shared_ptr<UploaderProtocol>& uploader, bool error, bool retry,
                                          const QString& message)
{
    // Takes only uploads of this run, and each of them once; a second report would count its bytes
    // and its file twice.
    if (!m_startSizes.contains(uploader.get()) || m_reported.contains(uploader.get()))
        return;
    m_reported.insert(uploader.get());

    const QString local = orUnknown(uploader->localFilePath());
    // A cancelled or skipped file is no error; a failed one ends in the error state.
    const bool failed = retry || (error && uploader->state() == UploaderState::error);
    // retry alone makes a failure; error does so only together with the error state. A cancelled
    // upload therefore gets a log line below but no place in the error list.
    if (failed) {
        // Remembered here because updateRow() shows such a row as an error whatever state the
        // upload itself gives.
        m_failed.insert(uploader.get());
        const QString server = orUnknown(uploader->serverFilePath());
        if (!m_errors.contains(server))
            m_errors.append(server);
        appendLog(QStringLiteral("File ") + local + QStringLiteral(" had an error - ") + message + QStringLiteral(".\n"));
    }
    if (error)
        appendLog(QStringLiteral("File ") + local + QStringLiteral(" canceled: ") + message + QStringLiteral(".\n"));
    else
        appendLog(QStringLiteral("File ") + local + QStringLiteral(" uploaded successfully.\n"));
    reloadTable();

    // The whole size counts even for a cancelled or failed file, so the total still reaches 100.
    // With files of 1000 and 2000 bytes, the first report gives 1000 * 100 / 3000 = 33 and the
    // second 100.
    m_bytesRead += m_startSizes.value(uploader.get());
    m_filesUploaded += 1;
    const bool allReported = m_reported.size() == m_items.size();
    // A selection of empty files has no bytes to count: it is complete once every file has reported.
    const int percent = m_bytesTotal == 0 ? (allReported ? 100 : 0)
                                          : int(std::min<quint64>(100, m_bytesRead * 100 / m_bytesTotal));
    m_ui->totalProgress->setValue(percent);
    m_ui->progressTextField->setText(bytesProgressText(m_bytesRead, m_bytesTotal));
    m_ui->fileProgress->setValue(int(m_filesUploaded));
    m_ui->filesProgressTextField->setText(QStringLiteral("%1/%2 files processed").arg(qint64(m_filesUploaded)).arg(m_items.size()));

    if (!allReported)
        return;
    m_ui->allButton->setText(QStringLiteral("Close"));
    m_ui->allButton->setEnabled(true);
    m_running = false;
    m_finished = true;
    // After the user has stopped everything by closing the window, there is nothing to announce.
    if (m_finishedMsgShown || m_closing)
        return;
    // Set before the alert is put up, so that it is shown once.
    m_finishedMsgShown = true;
    QString information = QStringLiteral("Upload complete.");
    if (!m_errors.isEmpty()) {
        information += QStringLiteral("\nSome files had an error: \n");
        for (const QString& path : std::as_const(m_errors))
            information += u'\n' + path;
    }
    emit completionAlertShown(showWindowAlert(this, QStringLiteral("Bulk uploader"), information));
}

QString UploaderController::bytesProgressText(quint64 done, quint64 total)
{
    // The amount done picks the unit for both numbers, and the shift drops the remainder. Of
    // 3000000 bytes, 1048576 done reads "1024/2929 Kb processed", and one byte more reads "1/2 Mb
    // processed".
    int shift = 30;
    QString unit = QStringLiteral(" Gb processed");
    if (done <= 1048576) {
        shift = 10;
        unit = QStringLiteral(" Kb processed");
    } else if (done <= 1073741824) {
        shift = 20;
        unit = QStringLiteral(" Mb processed");
    }
    return QStringLiteral("%1/%2").arg(done >> shift).arg(total >> shift) + unit;
}

void UploaderController::appendLog(const QString& line)
{
    // There is no log before the first start, and lines are dropped until then.
    if (m_log)
        *m_log += line;
}

bool UploaderController::confirmClose()
{
    if (!m_running)
        return true;
    auto* sheet = new QMessageBox(QMessageBox::Warning, QStringLiteral("Brackenhold"),
                                  QStringLiteral("Files currently being uploaded will be cancelled, do you wish to close "
                                                 "the Uploader and stop all transfers?  Partially completed files will "
                                                 "remain on the server."),
                                  QMessageBox::NoButton, this);
    QPushButton* stop = sheet->addButton(QStringLiteral("Stop"), QMessageBox::AcceptRole);
    sheet->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    sheet->setDefaultButton(stop);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the answer is handled here, after confirmClose() has already said
    // no. Both flags have to be set before close(): they let the event filter pass the close
    // without asking, and m_closing also keeps the completion alert away when the last reports
    // come in.
    connect(sheet, &QMessageBox::buttonClicked, this, [this, stop](QAbstractButton* button) {
        if (button != stop)
            return;
        for (const std::shared_ptr<UploaderProtocol>& uploader : std::as_const(m_items))
            uploader->cancel();
        m_running = false;
        m_closing = true;
        window()->close();
    });
    sheet->open();
    return false;
}

void UploaderController::stopAll()
{
    // After Stop in the sheet the uploads are cancelled and m_running is false, so the close that
    // follows does nothing here.
    if (!m_running)
        return;
    for (const std::shared_ptr<UploaderProtocol>& uploader : std::as_const(m_items))
        uploader->cancel();
    m_running = false;
}

void UploaderController::showLog()
{
    // Has no parent, so it is a window of its own that deletes itself on closing. The guarded
    // m_logController then becomes null; with several log windows open it points to the newest.
    auto* log = new UploaderLogController(m_log);
    log->setAttribute(Qt::WA_DeleteOnClose);
    m_logController = log;
    log->show();
    log->raise();
    log->activateWindow();
}

void UploaderController::scheduleReload()
{
    // Progress arrives far more often than a table is worth redrawing: once per pass of the loop.
    if (m_reloadScheduled)
        return;
    m_reloadScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the redraw, so that progress arriving from now on schedules the next one.
        m_reloadScheduled = false;
        reloadTable();
    });
}

void UploaderController::reloadTable()
{
    QTableWidget* table = m_ui->tableView;
    // Rows that remain keep their widgets, and updateRow() fills them again. When row 1 of rows 0
    // to 2 is removed, the widgets of row 1 show the upload that was in row 2, and the last row
    // goes.
    table->setRowCount(int(m_items.size()));
    for (int row = 0; row < m_items.size(); ++row)
        updateRow(row);
}

void UploaderController::updateRow(int row)
{
    QTableWidget* table = m_ui->tableView;
    const std::shared_ptr<UploaderProtocol>& uploader = m_items.at(row);

    QTableWidgetItem* name = table->item(row, filenameColumn);
    if (!name) {
        name = new QTableWidgetItem;
        // Enabled only: the name can be neither selected nor edited.
        name->setFlags(Qt::ItemIsEnabled);
        table->setItem(row, filenameColumn, name);
    }
    name->setText(fileNameWithExtension(uploader->localFilePath().value_or(QString())));

    auto* bar = qobject_cast<QProgressBar*>(table->cellWidget(row, progressColumn));
    if (!bar) {
        bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setTextVisible(false);
        table->setCellWidget(row, progressColumn, bar);
    }
    // The upload gives a fraction, the bar runs to 100: 0.5 becomes 50.
    bar->setValue(int(uploader->progressValue() * 100));

    QPushButton* button = statusButton(row);
    if (!button) {
        auto* cell = new QWidget;
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(16, 2, 4, 2);
        button = new QPushButton(cell);
        button->setFixedWidth(84);
        button->setAutoDefault(false);
        layout->addWidget(button);
        layout->addStretch(1);
        connect(button, &QPushButton::clicked, this, [this, button] { cancelItem(button->property(rowProperty).toInt()); });
        table->setCellWidget(row, statusColumn, cell);
    }
    button->setProperty(rowProperty, row);
    const UploaderState state = m_failed.contains(uploader.get()) ? UploaderState::error : uploader->state();
    switch (state) {
    // Both can be cancelled; before the start, cancelItem() takes the row out of the list instead.
    case UploaderState::stopped:
    case UploaderState::running:
        button->setText(QStringLiteral("cancel"));
        button->setEnabled(true);
        break;
    // Keeps its text but is disabled, so the same upload is not cancelled again from its row.
    case UploaderState::canceled:
        button->setText(QStringLiteral("cancel"));
        button->setEnabled(false);
        break;
    case UploaderState::error:
        button->setText(QStringLiteral("error"));
        button->setEnabled(false);
        break;
    case UploaderState::finished:
        button->setText(QStringLiteral("finished"));
        button->setEnabled(false);
        break;
    }
}
