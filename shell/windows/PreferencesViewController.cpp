/*
 * Connects the controls of the preferences form with the stored settings. loadPreferences() fills
 * the controls, and from then on each control has a slot that writes its own setting when the user
 * changes it. The four number fields go through storeCount(), which reads the text with
 * leadingInteger(), limits the number and writes back to the field what was stored. The check
 * boxes store their state directly; the one for favourites also changes the file manager's list
 * through the callbacks the opener passed in.
 */
#include "shell/windows/PreferencesViewController.h"
#include "ui_PreferencesView.h"

#include "common/Preferences.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsStore.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include <algorithm>
#include <limits>

namespace {

const QString favouritesKey = QStringLiteral("finderFavourites");
// The favourite is removed and added under this one name; with two different names, turning the
// box on again would add a second entry.
const QString favouriteName = QStringLiteral("Brackenhold");

// Stores what the field holds when it is a usable count, else shows the last stored value again.
// The transfers need at least one thread and one MiB, and cannot use more than the maximum.
void storeCount(QLineEdit* field, Preferences::Key key, qint64 maximum, qint64 (*stored)())
{
    // With a maximum of 64, "8 threads" is stored as 8 and "100" as 64, while "0", "-3" and "abc"
    // store nothing and bring back the last value.
    const std::optional<qint64> typed = PreferencesViewController::leadingInteger(field->text());
    if (!typed || *typed <= 0) {
        field->setText(QString::number(stored()));
        return;
    }
    const qint64 value = std::min(*typed, maximum);
    Preferences::set(value, key);
    // Shows the number really stored, which can differ from what was typed. Setting the text from
    // code does not emit editingFinished, so this does not call the slot again.
    field->setText(QString::number(value));
}

} // namespace

bool finderFavouritesSetting()
{
    return platform::SettingsStore::standard().boolean(favouritesKey).value_or(true);
}

PreferencesViewController::PreferencesViewController(FavouritesList favourites, QWidget* parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::PreferencesView>())
    , m_favourites(std::move(favourites))
{
    // Creates the controls, so it has to come before anything that goes through m_ui.
    m_ui->setupUi(this);
    loadPreferences();
    // editingFinished comes with Return or when the field loses the focus, so a half-typed number
    // is not stored.
    connect(m_ui->uploadThreadsTextField, &QLineEdit::editingFinished, this, &PreferencesViewController::onUploadThreadsTextField);
    connect(m_ui->uploadBufferTextField, &QLineEdit::editingFinished, this, &PreferencesViewController::onUploadBufferTextField);
    connect(m_ui->downloadThreadsTextField, &QLineEdit::editingFinished, this, &PreferencesViewController::onDownloadThreadsTextField);
    connect(m_ui->downloadBufferTextField, &QLineEdit::editingFinished, this, &PreferencesViewController::onDownloadBufferTextField);
    // clicked, unlike toggled, is not emitted by setChecked(). That lets loadPreferences() run
    // again at any time without storing settings or touching the favourites.
    connect(m_ui->finderFavourites, &QCheckBox::clicked, this, &PreferencesViewController::finderFavouritesChanged);
    connect(m_ui->bkhDefault, &QCheckBox::clicked, this, &PreferencesViewController::bkhDefaultChanged);
    connect(m_ui->doubleClickDefault, &QCheckBox::clicked, this, &PreferencesViewController::doubleClickDefaultChnaged);
    // Every change is stored already: closing is all that is left, also where no window manager
    // draws a title bar.
    const auto closeWindow = [this] { window()->close(); };
    // The box's Close button has the reject role, so a click on it arrives as rejected.
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, closeWindow);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, closeWindow);
}

// Defined here because the header only declares Ui::PreferencesView, and the unique_ptr needs the
// complete type to delete it.
PreferencesViewController::~PreferencesViewController() = default;

void PreferencesViewController::loadPreferences()
{
    m_ui->uploadBufferTextField->setText(QString::number(Preferences::uploadBuffer()));
    m_ui->uploadThreadsTextField->setText(QString::number(Preferences::uploadThreads()));
    m_ui->downloadBufferTextField->setText(QString::number(Preferences::downloadBuffer()));
    m_ui->downloadThreadsTextField->setText(QString::number(Preferences::downloadThreads()));
    m_ui->finderFavourites->setChecked(finderFavouritesSetting());
    m_ui->bkhDefault->setChecked(Preferences::openBKHWindowBydefault());
    m_ui->doubleClickDefault->setChecked(Preferences::doubleClickDefault());
}

QLineEdit* PreferencesViewController::uploadThreadsTextField() const { return m_ui->uploadThreadsTextField; }
QLineEdit* PreferencesViewController::uploadBufferTextField() const { return m_ui->uploadBufferTextField; }
QLineEdit* PreferencesViewController::downloadThreadsTextField() const { return m_ui->downloadThreadsTextField; }
QLineEdit* PreferencesViewController::downloadBufferTextField() const { return m_ui->downloadBufferTextField; }
QCheckBox* PreferencesViewController::finderFavourites() const { return m_ui->finderFavourites; }
QCheckBox* PreferencesViewController::bkhDefault() const { return m_ui->bkhDefault; }
QCheckBox* PreferencesViewController::doubleClickDefault() const { return m_ui->doubleClickDefault; }
QPushButton* PreferencesViewController::closeButton() const { return m_ui->buttonBox->button(QDialogButtonBox::Close); }

std::optional<qint64> PreferencesViewController::leadingInteger(const QString& text)
{
    const QString trimmed = text.trimmed();
    qsizetype end = 0;
    if (end < trimmed.size() && (trimmed[end] == u'-' || trimmed[end] == u'+'))
        ++end;
    const qsizetype digitsStart = end;
    // isDigit() also accepts the digits of other scripts; the limit of 128 keeps to 0 to 9, which
    // toLongLong() can read.
    while (end < trimmed.size() && trimmed[end].isDigit() && trimmed[end].unicode() < 128)
        ++end;
    // No digit at the start, or a sign alone: "+" and "abc" both end here, while " -12abc" goes on
    // and gives -12.
    if (end == digitsStart)
        return std::nullopt;
    bool ok = false;
    // The text is now an optional sign and plain digits, so the conversion can fail only when the
    // number does not fit.
    const qint64 value = trimmed.left(end).toLongLong(&ok);
    if (ok)
        return value;
    // Too many digits for 64 bits: as large as it gets, with its sign.
    return trimmed[0] == u'-' ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

void PreferencesViewController::onUploadThreadsTextField()
{
    // The key and the reading function have to name the same setting, since storeCount() falls
    // back on the function to restore the field.
    storeCount(m_ui->uploadThreadsTextField, Preferences::Key::uploadThreads, maximumThreads, &Preferences::uploadThreads);
}

void PreferencesViewController::onUploadBufferTextField()
{
    // Counted in MiB: an entry of 300 is stored and shown as 256.
    storeCount(m_ui->uploadBufferTextField, Preferences::Key::uploadBuffer, maximumBufferMiB, &Preferences::uploadBuffer);
}

void PreferencesViewController::onDownloadThreadsTextField()
{
    storeCount(m_ui->downloadThreadsTextField, Preferences::Key::downloadThreads, maximumThreads, &Preferences::downloadThreads);
}

void PreferencesViewController::onDownloadBufferTextField()
{
    storeCount(m_ui->downloadBufferTextField, Preferences::Key::downloadBuffer, maximumBufferMiB, &Preferences::downloadBuffer);
}

void PreferencesViewController::finderFavouritesChanged()
{
    const bool on = m_ui->finderFavourites->isChecked();
    platform::SettingsStore::standard().set(favouritesKey, on);
    BKH_LOG_INFO(QStringLiteral("new finder favourites value: ") + (on ? QStringLiteral("true") : QStringLiteral("false")));
    // Removed first in both cases: turning the box off ends here, and turning it on adds a fresh
    // entry without doubling one already there. Both callbacks are tested because a default
    // FavouritesList leaves them empty, and calling an empty std::function throws.
    if (m_favourites.removeFavoriteItems)
        m_favourites.removeFavoriteItems(favouriteName);
    if (on && m_favourites.appendFavoriteItemWithURL)
        m_favourites.appendFavoriteItemWithURL(favouriteName, m_favourites.itemPath);
}

void PreferencesViewController::bkhDefaultChanged()
{
    Preferences::set(m_ui->bkhDefault->isChecked(), Preferences::Key::openBKHWindowBydefault);
}

void PreferencesViewController::doubleClickDefaultChnaged()
{
    Preferences::set(m_ui->doubleClickDefault->isChecked(), Preferences::Key::doubleClickDefault);
}
