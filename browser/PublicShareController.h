#pragma once

#include "common/SharingRecords.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

/// The public-share dialog of one item: fetches the server's limits, lets the user choose the
/// permissions, a password, a life in days and a download limit, checks them and asks the server
/// for the link, which it shows for copying. Requests complete on the main thread.
class PublicShareController : public QWidget
{
    Q_OBJECT
public:
    /// Without settings: the longest life in days and the most downloads.
    static constexpr qint64 defaultDays = 60;
    static constexpr qint64 defaultDownloads = 9999999;
    static constexpr int minimumPasswordLength = 10;

    /// `path`: share-relative ("Share/Docs/Plan.docx"); `isFolder`: the item's kind as its owner knows it.
    PublicShareController(const QString& path, bool isFolder, QWidget* parent = nullptr);

    /// Shows the controls of the item's kind and asks for the settings.
    void awakeFromNib();

    void numberTextFieldChanged();
    void stepperPressed();
    void downloadChanged();
    /// Checks the fields (the first failure shows an alert and sends nothing), then asks for the link.
    void createPressed();
    void copyPressed();

    bool isFolder() const { return m_isFolder; }
    QString path() const { return m_path; }
    const std::optional<SettingsMapperResponse>& settings() const { return m_settings; }
    /// The settings request has answered (with or without settings).
    bool settingsAnswered() const { return m_settingsAnswered; }
    /// Create requests sent and not yet answered.
    int createsInFlight() const { return m_createsInFlight; }

    QCheckBox* downloadCheckBox() const { return m_downloadCheckBox; }
    QCheckBox* renameCheckBox() const { return m_renameCheckBox; }
    QCheckBox* uploadCheckBox() const { return m_uploadCheckBox; }
    QLineEdit* numberTextField() const { return m_numberTextField; }
    QLineEdit* passwordTextField() const { return m_passwordTextField; }
    QLineEdit* expireTextField() const { return m_expireTextField; }
    QLineEdit* linkTextField() const { return m_linkTextField; }
    QGroupBox* linkView() const { return m_linkView; }
    QSpinBox* stepper() const { return m_stepper; }
    QLabel* numberLabel() const { return m_numberLabel; }

signals:
    /// An alert was shown (it stays until the user answers).
    void alertShown(const QString& title, const QString& text);
    void settingsLoaded();
    void linkShown(const QString& text);

private:
    void applySettings();
    void showAlert(const QString& title, const QString& text);

    QCheckBox* m_downloadCheckBox;
    QCheckBox* m_renameCheckBox;
    QCheckBox* m_uploadCheckBox;
    QLineEdit* m_numberTextField;
    QLineEdit* m_passwordTextField;
    QLineEdit* m_expireTextField;
    QLineEdit* m_linkTextField;
    QGroupBox* m_linkView;
    QSpinBox* m_stepper;
    QLabel* m_numberLabel;
    QLabel* m_expireLabel;
    bool m_isFolder = false;
    QString m_path;
    std::optional<SettingsMapperResponse> m_settings;
    bool m_settingsAnswered = false;
    int m_createsInFlight = 0;
};
