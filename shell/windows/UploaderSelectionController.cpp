/*
 * Gathers a bulk upload request from a form and turns it into a list of uploaders. The two
 * choosers write into the text fields; startUpload reads the fields, checks them and starts a
 * background walk; finishWalk takes the result and passes a non-empty list to uploadAction.
 * m_walking is set between those last two steps and keeps a second walk from starting. mountPath
 * links the server side together: the chooser is filtered by it, and serverPathFor strips it, so
 * the server field may hold a full local path or a bare server path.
 */
#include "shell/windows/UploaderSelectionController.h"
#include "ui_UploaderSelectionController.h"

#include "shell/windows/WindowAlerts.h"

#include "common/Preferences.h"
#include "platform/core/Log.h"
#include "transfers/FolderUploader.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QFileSystemModel>

namespace {

// The added slash keeps siblings with a common prefix apart: for folder /mnt/a, /mnt/a/b is inside
// but /mnt/ab is not. Both arguments must be cleaned first, because this compares text only.
bool isInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

// Hides what the server chooser must not offer; the folders above the drive stay so that the
// chooser can reach it.
class MountFilter : public QSortFilterProxyModel
{
public:
    MountFilter(const UploaderSelectionController* controller, QString mount, QObject* parent)
        : QSortFilterProxyModel(parent), m_controller(controller), m_mount(std::move(mount))
    {
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        // The dialog puts its own file system model under the proxy. With another source there is
        // no path to judge, so the row is kept.
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!files)
            return true;
        const QString path = QDir::cleanPath(files->filePath(files->index(row, 0, parent)));
        // The first test keeps the mount and what lies below it, the second keeps the folders
        // leading to it. With mount /mnt/a, /mnt/a/b passes the first, /mnt passes the second and
        // /mnt/c passes neither.
        return m_controller->shouldEnable(path) || isInside(m_mount, path);
    }

private:
    // Not owned. The filter belongs to its dialog, which is itself a child of this controller.
    const UploaderSelectionController* m_controller;
    QString m_mount;
};

QString cleanFolder(const QString& text)
{
    // Blank text becomes an empty string, which startUpload reports as a missing folder. Otherwise
    // cleanPath drops doubled and trailing slashes, so "/a//b/" becomes "/a/b".
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QString() : QDir::cleanPath(trimmed);
}

} // namespace

UploaderSelectionController::UploaderSelectionController(QWidget* parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::UploaderSelectionController>())
{
    m_ui->setupUi(this);
    connect(m_ui->discloseLocalButton, &QPushButton::clicked, this, &UploaderSelectionController::chooseLocalFolder);
    connect(m_ui->discloseServerButton, &QPushButton::clicked, this, &UploaderSelectionController::chooseServerFolder);
    // clicked is sent for user clicks but not for setChecked, so the unchecking in selectOption
    // does not come back here.
    for (QRadioButton* radio : {m_ui->overwriteRadioButton, m_ui->skipRadioButton, m_ui->keepRadioButton})
        connect(radio, &QRadioButton::clicked, this, [this, radio] { selectOption(radio); });
    connect(m_ui->uploadButton, &QPushButton::clicked, this, &UploaderSelectionController::startUpload);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { window()->close(); });
}

// Defined here, where the Ui class is complete, because unique_ptr needs the full type to delete
// it.
UploaderSelectionController::~UploaderSelectionController() = default;

QLineEdit* UploaderSelectionController::localTextField() const { return m_ui->localTextField; }
QLineEdit* UploaderSelectionController::serverTextField() const { return m_ui->serverTextField; }
QRadioButton* UploaderSelectionController::overwriteRadioButton() const { return m_ui->overwriteRadioButton; }
QRadioButton* UploaderSelectionController::skipRadioButton() const { return m_ui->skipRadioButton; }
QRadioButton* UploaderSelectionController::keepRadioButton() const { return m_ui->keepRadioButton; }
QPushButton* UploaderSelectionController::uploadButton() const { return m_ui->uploadButton; }
QPushButton* UploaderSelectionController::cancelButton() const { return m_ui->cancelButton; }
QCheckBox* UploaderSelectionController::subFoldersCheckbox() const { return m_ui->subFoldersCheckbox; }

void UploaderSelectionController::showEvent(QShowEvent* event)
{
    viewDidLoad();
    QWidget::showEvent(event);
}

void UploaderSelectionController::viewDidLoad()
{
    // Each showing calls this. The flag lets only the first call fill the fields, so text typed
    // before the widget was hidden is still there when it is shown again.
    if (m_loaded)
        return;
    m_loaded = true;
    // Return starts the upload.
    m_ui->uploadButton->setDefault(true);
    m_ui->uploadButton->setAutoDefault(true);
    if (initLocalPath)
        m_ui->localTextField->setText(*initLocalPath);
    else if (const std::optional<QString> local = Preferences::uploaderLocalFolder())
        m_ui->localTextField->setText(*local);
    // The remembered folder is stored without the mount. With stub and mount both /mnt/a, a saved
    // /s shows as /mnt/a/s and serverPathFor turns it back into /s. A non-empty stub has to match
    // the mount for this round trip to work.
    if (const std::optional<QString> server = Preferences::uploaderServerFolder())
        m_ui->serverTextField->setText(pathStub + *server);
}

QFileDialog* UploaderSelectionController::makeLocalFolderDialog()
{
    auto* dialog = new QFileDialog(this, QStringLiteral("Choose a local folder"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    dialog->setSizeGripEnabled(true);
    return dialog;
}

QFileDialog* UploaderSelectionController::makeServerFolderDialog()
{
    if (!mountPath)
        return nullptr;
    // Starting from the local chooser carries over its directories-only mode and the non-native
    // option.
    auto* dialog = makeLocalFolderDialog();
    dialog->setWindowTitle(QStringLiteral("Choose a server folder"));
    // A filtering model needs Qt's own dialog, which is set above.
    dialog->setProxyModel(new MountFilter(this, QDir::cleanPath(*mountPath), dialog));
    dialog->setDirectory(*mountPath);
    return dialog;
}

void UploaderSelectionController::chooseLocalFolder()
{
    // The dialog also has this widget as its parent, but a destroyed QObject removes itself from
    // its parent, so it is not deleted twice. Without the unique_ptr each use would leave a dialog
    // behind until the widget goes.
    std::unique_ptr<QFileDialog> dialog(makeLocalFolderDialog());
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        applyLocalChoice(dialog->selectedFiles().constFirst());
}

void UploaderSelectionController::chooseServerFolder()
{
    std::unique_ptr<QFileDialog> dialog(makeServerFolderDialog());
    if (!dialog)
        return;
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        applyServerChoice(dialog->selectedFiles().constFirst());
}

void UploaderSelectionController::applyLocalChoice(const QString& path)
{
    if (!path.isEmpty())
        m_ui->localTextField->setText(path);
}

void UploaderSelectionController::applyServerChoice(const QString& path)
{
    if (!mountPath)
        return;
    const QString chosen = QDir::cleanPath(path);
    const QString mount = QDir::cleanPath(*mountPath);
    // The drive itself holds only shares, and a folder outside it is no server folder.
    if (!chosen.startsWith(mount + u'/')) {
        showWindowAlert(this, QStringLiteral("Error"), QStringLiteral("Please select folder inside BKH volume"));
        return;
    }
    // The choice lies below the mount here, so the field receives only the part after it.
    m_ui->serverTextField->setText(serverPathFor(chosen));
}

bool UploaderSelectionController::shouldEnable(const QString& path) const
{
    // Without a mount nothing is enabled. Both sides are cleaned because isInside compares plain
    // text.
    return mountPath && isInside(QDir::cleanPath(path), QDir::cleanPath(*mountPath));
}

// Text that is not under the mount is taken to be a server path already and is only cleaned.
// startUpload relies on this, since applyServerChoice has stripped the mount from a chosen folder
// before the field is read.
QString UploaderSelectionController::serverPathFor(const QString& text) const
{
    const QString path = cleanFolder(text);
    if (!mountPath)
        return path;
    const QString mount = QDir::cleanPath(*mountPath);
    // The mount itself names no server folder; the empty result makes startUpload refuse it.
    if (path == mount)
        return QString();
    // Cutting at the mount's length keeps the slash in front: /mnt/a has 6 characters, so
    // /mnt/a/s/d gives /s/d.
    if (path.startsWith(mount + u'/'))
        return path.mid(mount.size());
    return path;
}

// Qt makes radio buttons exclusive by itself only within one parent or button group; this covers
// the three wherever the form puts them. The sender is not touched, so it must be checked already,
// as a clicked radio button is.
void UploaderSelectionController::selectOption(QAbstractButton* sender)
{
    for (QRadioButton* radio : {m_ui->overwriteRadioButton, m_ui->skipRadioButton, m_ui->keepRadioButton}) {
        if (radio != sender)
            radio->setChecked(false);
    }
}

UploadOption UploaderSelectionController::selectedOption() const
{
    if (m_ui->skipRadioButton->isChecked())
        return UploadOption::skip;
    if (m_ui->keepRadioButton->isChecked())
        return UploadOption::keep;
    // Overwrite is also the answer when none of the three is checked.
    return UploadOption::overwrite;
}

void UploaderSelectionController::startUpload()
{
    // The disabled button stops clicks only; this stops direct calls during a walk as well.
    if (m_walking)
        return;
    // The server field is checked first, so with both fields blank only the server alert appears.
    const QString serverPath = serverPathFor(m_ui->serverTextField->text());
    if (serverPath.isEmpty() || serverPath == u'/') {
        showWindowAlert(this, QStringLiteral("Error"), QStringLiteral("Please choose server folder"));
        return;
    }
    const QString localText = cleanFolder(m_ui->localTextField->text());
    if (localText.isEmpty()) {
        showWindowAlert(this, QStringLiteral("Error"), QStringLiteral("Please choose local folder"));
        return;
    }
    if (!serverApi) {
        // The opener always gives one; without it there is no server to walk against.
        BKH_LOG_ERROR(QStringLiteral("startUpload(): no server connection"));
        return;
    }
    // The form is read here, before the walk starts, so later changes to it do not affect the
    // running walk. rootFolder is set only after the checks pass; a refused attempt keeps the
    // earlier value.
    const UploadOption option = selectedOption();
    rootFolder = localText;
    const bool child = m_ui->subFoldersCheckbox->isChecked();

    // The walk asks the server for every file, so it stays off this thread.
    m_walking = true;
    m_ui->uploadButton->setEnabled(false);
    processFolderInBackground(localText, serverApi, localText, serverPath, option, child, QString(),
                              [self = QPointer(this), localText, serverPath](
                                  const QList<std::shared_ptr<UploaderProtocol>>& uploaders) {
                                  // The pointer turns null when the widget is destroyed, and a
                                  // result that arrives after that is dropped.
                                  if (self)
                                      self->finishWalk(localText, serverPath, uploaders);
                              });
}

// This touches widgets and m_walking, so it has to be called on the main thread.
void UploaderSelectionController::finishWalk(const QString& localText, const QString& serverPath,
                                             const QList<std::shared_ptr<UploaderProtocol>>& uploaders)
{
    // Reset before anything else, so isWalking() is already false when uploadAction and the
    // walkEnded handlers run.
    m_walking = false;
    m_ui->uploadButton->setEnabled(true);
    if (uploaders.isEmpty()) {
        showWindowAlert(this, QStringLiteral("Warning"), QStringLiteral("Nothing to upload"));
        emit walkEnded();
        return;
    }
    // The folders are remembered only when there is something to upload; the empty case above
    // keeps the earlier ones.
    Preferences::set(localText, Preferences::Key::uploaderLocalFolderKey);
    Preferences::set(serverPath, Preferences::Key::uploaderServerFolderKey);
    // The signal below is still sent from this object, so uploadAction must not delete the widget
    // directly.
    if (uploadAction)
        uploadAction(uploaders);
    emit walkEnded();
}
