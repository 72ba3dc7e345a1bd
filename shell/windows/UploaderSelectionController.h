#pragma once

#include "transfers/UploaderProtocol.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QFileDialog;
class QLineEdit;
class QPushButton;
class QCheckBox;
class QRadioButton;
class ServerAPI;
namespace Ui {
class UploaderSelectionController;
}

/// The bulk uploader's request: a local folder, a folder of the drive, what to do with files that
/// exist, and whether sub-folders go too. Upload walks the local folder on a worker thread into
/// one unstarted uploader per file and hands the list to `uploadAction`. Main thread only.
class UploaderSelectionController : public QWidget
{
    Q_OBJECT
public:
    using UploadAction = std::function<void(const QList<std::shared_ptr<UploaderProtocol>>& uploaders)>;

    explicit UploaderSelectionController(QWidget* parent = nullptr);
    ~UploaderSelectionController() override;

    /// The drive's folder; the server chooser starts there and accepts only folders inside it.
    /// Without it the server chooser does nothing.
    std::optional<QString> mountPath;
    /// A local folder handed in by the opener, shown instead of the remembered one.
    std::optional<QString> initLocalPath;
    UploadAction uploadAction;
    /// The connection the uploaders use; the opener sets it before Upload.
    std::shared_ptr<ServerAPI> serverApi;
    /// Put in front of the remembered server folder.
    QString pathStub;
    /// The local folder of the last Upload.
    std::optional<QString> rootFolder;

    /// Fills the fields from the opener's values and the remembered folders; runs once, at the
    /// first showing unless called before.
    void viewDidLoad();

    void chooseLocalFolder();
    void chooseServerFolder();
    /// The choosers, not yet run (for their callers and for pictures).
    QFileDialog* makeLocalFolderDialog();
    QFileDialog* makeServerFolderDialog();
    /// What a chooser's OK does with the chosen folder.
    void applyLocalChoice(const QString& path);
    void applyServerChoice(const QString& path);
    /// Whether the server chooser offers the entry: the drive's folder and what lies inside it.
    bool shouldEnable(const QString& path) const;
    /// The server path a server field's text stands for: the drive's folder taken off its front.
    QString serverPathFor(const QString& text) const;

    void selectOption(QAbstractButton* sender);
    UploadOption selectedOption() const;
    /// Checks the fields, then walks the local folder off the main thread.
    void startUpload();
    /// True while a walk started by Upload runs.
    bool isWalking() const { return m_walking; }

    QLineEdit* localTextField() const;
    QLineEdit* serverTextField() const;
    QRadioButton* overwriteRadioButton() const;
    QRadioButton* skipRadioButton() const;
    QRadioButton* keepRadioButton() const;
    QPushButton* uploadButton() const;
    QPushButton* cancelButton() const;
    QCheckBox* subFoldersCheckbox() const;

signals:
    /// A walk has ended (with or without uploaders).
    void walkEnded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void finishWalk(const QString& localText, const QString& serverPath,
                   const QList<std::shared_ptr<UploaderProtocol>>& uploaders);

    std::unique_ptr<Ui::UploaderSelectionController> m_ui;
    bool m_loaded = false;
    bool m_walking = false;
};
