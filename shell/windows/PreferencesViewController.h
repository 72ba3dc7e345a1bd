#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;
namespace Ui {
class PreferencesView;
}

/// The file manager's favourites as the preferences window changes them; the opener fills it in.
struct FavouritesList {
    /// Removes every favourite shown under the name.
    std::function<void(const QString& name)> removeFavoriteItems;
    /// Adds the path under the name.
    std::function<void(const QString& name, const QString& itemPath)> appendFavoriteItemWithURL;
    /// What the favourite points to when the box is turned on.
    QString itemPath;
};

/// The preferences window: transfer threads and chunk sizes, the file manager favourite, what the
/// menu's drive entry opens and what a double click in the browser does. Every change is stored
/// at once; there is nothing to confirm. Main thread only.
class PreferencesViewController : public QWidget
{
    Q_OBJECT
public:
    static constexpr qint64 maximumThreads = 64;
    static constexpr qint64 maximumBufferMiB = 256;

    explicit PreferencesViewController(FavouritesList favourites = {}, QWidget* parent = nullptr);
    ~PreferencesViewController() override;

    /// Shows every setting in its control.
    void loadPreferences();

    QLineEdit* uploadThreadsTextField() const;
    QLineEdit* uploadBufferTextField() const;
    QLineEdit* downloadThreadsTextField() const;
    QLineEdit* downloadBufferTextField() const;
    QCheckBox* finderFavourites() const;
    QCheckBox* bkhDefault() const;
    QCheckBox* doubleClickDefault() const;
    /// Closes the window, as Escape does.
    QPushButton* closeButton() const;

    /// The whole number a text starts with (after blanks, with an optional sign), as a number
    /// field reads it; nothing when it starts with none.
    static std::optional<qint64> leadingInteger(const QString& text);

public slots:
    void onUploadThreadsTextField();
    void onUploadBufferTextField();
    void onDownloadThreadsTextField();
    void onDownloadBufferTextField();
    void finderFavouritesChanged();
    void bkhDefaultChanged();
    void doubleClickDefaultChnaged();

private:
    std::unique_ptr<Ui::PreferencesView> m_ui;
    FavouritesList m_favourites;
};

/// The "finderFavourites" setting of the application's own defaults; true when absent.
bool finderFavouritesSetting();
