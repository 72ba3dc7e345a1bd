#pragma once

#include "browser/DLPItem.h"
#include "browser/FolderListing.h"
#include "browser/InfoWindow.h"
#include "common/Containers.h"
#include "transfers/LocalEditController.h"

#include <QMainWindow>
#include <QModelIndex>
#include <QMap>
#include <QPointer>
#include <QVariantMap>

class BKHOutlineView;
class BrowserColumnView;
class BrowserListModel;
class BKHRemoteFS;
class DriveAccess;

namespace platform { class SerialQueue; }
class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

/// The browser window over the signed-in user's shares: the share list at the side, the current
/// folder in the list view, back and forward histories, the title with its path menu, search,
/// refresh and the busy indicator. It lives from the shell's first opening until log-off.
/// Everything runs on the main thread; listings run on the HTTP session and report back here.
class DLPController : public QMainWindow
{
    Q_OBJECT
public:
    enum ViewType { ListView = 0, IconView = 1, ColumnView = 2 };

    explicit DLPController(QWidget* parent = nullptr);
    ~DLPController() override;

    // ---- What the shell calls ----

    /// The shell is opening the window; while true it ignores further openings. Set by the
    /// shell, cleared by it or by the opening of a share.
    bool loading = false;
    /// One local-edit session per server path; cleanup() ends them.
    QMap<QString, std::shared_ptr<LocalEditController>> localEditControllers;

    /// Sets the views up, lists the root, asks for the viewer's file types and starts the
    /// 10-second share refresh; once.
    void loadViewIfNeeded();
    bool isViewLoaded() const { return m_viewLoaded; }
    /// Shows the window (loading the view first) and brings it to the front.
    void showWindow();

    /// Rebuilds the share roots from the session's share list and refreshes the side list.
    void reloadShares();
    /// Lists the current folder and the context-menu item again and merges the results.
    void refreshCurrentItem();
    /// Shows the share at `path` ("/Projects"), switching to the icon view when `showIcons`.
    /// Clears `loading` when the share has been listed, or at once when nothing can be shown.
    void open(const QString& path, bool showIcons);
    /// Ends every local-edit session and empties localEditControllers.
    void cleanup();
    /// Closes the window (log-off); windowClosed follows.
    void closeWindow();
    /// Edits the server file locally: a session for the path (kept in localEditControllers),
    /// its copy downloaded and, once complete, opened and watched.
    std::shared_ptr<LocalEditController> editLocally(const QString& serverPath);

    // ---- State ----

    DLPItemRef root() const { return m_root; }
    const QList<DLPItemRef>& dlpFolders() const { return m_dlpFolders; }
    DLPItemRef currentItem() const { return m_currentItem; }
    /// Lists the new folder unless it is the same item (equal hash) or `listed` says its listing
    /// just arrived, shows it, rebuilds the title and the path menu.
    void setCurrentItem(const DLPItemRef& item, bool listed = false);
    DLPItemRef menuSelectedItem() const { return m_menuSelectedItem; }
    void setMenuSelectedItem(const DLPItemRef& item) { m_menuSelectedItem = item; }
    QString sortKey() const { return m_sortKey; }
    bool ascending() const { return m_ascending; }
    bool isLoading() const { return m_isLoading; }
    /// Listings sent and not yet answered (isLoading clears at the first answer).
    int listingsInFlight() const { return m_listingsInFlight; }
    const Stack<DLPItemRef>& navigationStack() const { return m_navigationStack; }
    const Stack<DLPItemRef>& navigationBackStack() const { return m_navigationBackStack; }
    /// Progress of uploads of dropped files by key; a double is a fraction under way.
    QVariantMap& uploadProgress() { return m_uploadProgress; }

    // ---- Navigation ----

    void goBack();
    void goForward();
    void reloadRoot();
    void changeViewType(int segment);
    int viewType() const;
    /// Shows the first displayed child of the current item, else share root, with that path.
    void selectShare(const QString& path);
    /// Opens a folder of the list as a double click does (files are for `openItemRequested`).
    void enterItem(const DLPItemRef& item);
    /// The path menu of the title for a path; empty for a share root or the virtual root.
    void updatePathMenu(const QString& path);
    QMenu* pathMenu() const { return m_pathMenu; }
    /// The path menu's entry with this tag: opens that ancestor of the current item.
    void selectPathMenuEntry(int tag);

    // ---- Listing, order and selection ----

    /// Lists `item`; the busy indicator shows meanwhile. See sendFolderListing.
    void loadDirectory(const DLPItemRef& item, ListingCompletion completion);
    /// Sorts item.child by `key` and every loaded level below it by the window's key.
    void sort(const QString& key, DLPItem& item);
    /// The children the list and icon views show: filtered by the search text when it is not empty.
    QList<DLPItemRef> displayedChildren(const DLPItemRef& item) const;
    /// The items the file operations act on, in ascending position.
    QList<DLPItemRef> selectedItems() const;
    /// A click on a column header of the list: same column inverts the direction, another one
    /// becomes the key.
    void didClickTableColumn(const QString& identifier);
    /// The header menu's entry for a column: shows or hides it.
    void toggleColumn(const QString& identifier);
    void reloadViews();
    /// One tick of the share refresh.
    void refreshTick();

    // ---- Widgets ----

    BKHOutlineView* outlineView() const { return m_outlineView; }
    BrowserListModel* listModel() const { return m_listModel; }
    QTreeWidget* sideOutlineView() const { return m_sideOutlineView; }
    QLineEdit* searchTextField() const { return m_searchTextField; }
    QProgressBar* loadingProgress() const { return m_loadingProgress; }
    QToolButton* titleLabel() const { return m_titleLabel; }
    QButtonGroup* segmentedControl() const { return m_segmentedControl; }
    QAbstractButton* backButton() const { return m_backButton; }
    QAbstractButton* forwardButton() const { return m_forwardButton; }
    QAbstractButton* refreshButton() const { return m_refreshButton; }
    QMenu* headerMenu() const { return m_headerMenu; }
    QListView* collectionView() const { return m_collectionView; }
    BrowserColumnView* browserView() const { return m_browserView; }
    QTimer* refreshTimer() const { return m_timer; }
    /// The texts over the list and icon views that say a search matched nothing.
    const QList<QLabel*>& noMatchLabels() const { return m_noMatchLabels; }
    /// The line under the toolbar that says the last listing of a folder shown failed and why;
    /// hidden while every listing of it succeeds.
    QLabel* listingFailureLabel() const { return m_listingFailureLabel; }

    // ---- Opening files ----

    /// Opens a file by the route its flags, provider, type and the double-click setting choose.
    void openItem(const DLPItemRef& item);
    /// Through the drive when its host runs, else by local editing.
    void openFPFile(const DLPItemRef& item);
    /// The local-edit session of the item's path, made and kept when there is none.
    std::shared_ptr<LocalEditController> localEditController(const DLPItemRef& item);
    /// Downloads the item into a session's own folder and opens it; a failed download opens nothing.
    void startLocalEdit(const DLPItemRef& item);
    /// Office Online with a one-time password, or the web viewer without a web-editing link.
    void openOnline(const DLPItemRef& item);
    /// The server's web viewer for the path, signed over the session token.
    void openInDocumentViewer(const QString& path);
    void editLocallyPressed();
    void coEditPressed();
    void openOnlinePressed();
    /// Where the drive route asks for downloads and mount paths; the D-Bus host by default.
    void setDriveAccess(std::shared_ptr<DriveAccess> drive);

    // ---- File operations (server calls run on a queue of their own) ----

    void createNewFolder();
    void createOfficeDocument(const QString& extension);
    void deleteSelectedItems();
    /// Puts the selected items on the clipboard; `cut` makes the next paste move them.
    void copyOperation(bool cut);
    bool cutOperation() const { return m_cutOperation; }
    void pasteItems();
    /// Starts editing the name of the first selected row.
    void renamePressed();
    void renameItem(const DLPItemRef& item, const QString& text);
    void saveCopyPressed();
    void newFolderWithSelectionPressed();
    void infoPressed();
    /// The internal link of the menu's item, shown in the share window; nothing without a file id.
    void shareInternally();
    /// The public-share dialog of the menu's item, or the alert when the server does not allow it.
    void sharePublicly();
    InfoWindow* infoWindow() const { return m_infoWindow; }
    /// File operations sent and not yet ended.
    int operationsInFlight() const { return m_operationsInFlight; }

    // ---- Context menu ----

    QMenu* contextMenu() const { return m_contextMenu; }
    /// Chooses the item the menu acts on and which entries show; `clickedRow` is the list row
    /// the menu opens over, if any.
    void menuWillOpen(const QModelIndex& clickedRow = {});
    /// The context menu's entry by its name ("copyMenuItem", "newSubMenuItem", ...).
    QAction* menuEntry(const QString& name) const;

signals:
    /// A file was opened; the route has been chosen and started.
    void openItemRequested(const DLPItemRef& item);
    void windowClosed();
    /// An alert was shown (the window keeps showing it until the user answers).
    void alertShown(const QString& title, const QString& text);
    /// A file operation ended and its refresh (if any) was asked for.
    void operationFinished(const QString& name);

private:
    void buildWindow();
    void buildContextMenu();
    void showAlert(const QString& title, const QString& text);
    /// Runs `work` on the operation queue with a fresh server client, then `done` here.
    void runOperation(const QString& name, std::function<void(BKHRemoteFS&)> work, std::function<void()> done);
    void openAddress(const QUrl& url);
    QWidget* buildToolbar();
    void buildSideList();
    void buildListView();
    void setIsLoading(bool busy);
    void navigate(Stack<DLPItemRef>& from, Stack<DLPItemRef>& to);
    void listRootThen(const std::function<void()> next);
    /// The share roots become the root's rows.
    void showSharesAtRoot();
    void selectShareRow(const QString& name);
    /// Selects the side list's row of the share that holds `path`; none for the root.
    void followShareInSideList(const QString& path);
    void rebuildSideList(const QList<int>& selectedRows);
    QList<int> selectedSideRows() const;
    void sideSelectionChanged();
    void sideRowPressed(QTreeWidgetItem* row);
    void showShareOfRow(QTreeWidgetItem* row);
    void listExpanded(const QModelIndex& index);
    void listDoubleClicked(const QModelIndex& index);
    void iconDoubleClicked(const QModelIndex& index);
    void searchTextChanged();
    /// The text over the list and icon views when a search matches nothing in the folder shown.
    void updateNoMatchText();
    /// Shows why `item` could not be listed, or hides the line when `error` is none and the
    /// line was about `item`.
    void noteListingResult(const DLPItemRef& item, const std::optional<QString>& error);
    void reloadListKeepingExpansion();
    void updateSortIndicator();
    void showTitleMenu();

    // Widgets, owned by the window.
    BKHOutlineView* m_outlineView = nullptr;
    BrowserListModel* m_listModel = nullptr;
    QListView* m_collectionView = nullptr;
    BrowserColumnView* m_browserView = nullptr;
    QStackedWidget* m_viewStack = nullptr;
    QTreeWidget* m_sideOutlineView = nullptr;
    QTreeWidgetItem* m_sharesRow = nullptr;
    QLineEdit* m_searchTextField = nullptr;
    QProgressBar* m_loadingProgress = nullptr;
    QToolButton* m_titleLabel = nullptr;
    QButtonGroup* m_segmentedControl = nullptr;
    QAbstractButton* m_backButton = nullptr;
    QAbstractButton* m_forwardButton = nullptr;
    QAbstractButton* m_refreshButton = nullptr;
    QMenu* m_headerMenu = nullptr;
    QMenu* m_pathMenu = nullptr;
    QList<QLabel*> m_noMatchLabels;
    QLabel* m_listingFailureLabel = nullptr;
    DLPItemRef m_failedListing;
    QTimer* m_timer = nullptr;

    QList<DLPItemRef> m_dlpFolders;
    DLPItemRef m_root;
    DLPItemRef m_currentItem;
    bool m_ascending = true;
    QString m_sortKey = QStringLiteral("Name");
    DLPItemRef m_menuSelectedItem;
    Stack<DLPItemRef> m_navigationStack;
    Stack<DLPItemRef> m_navigationBackStack;
    QVariantMap m_uploadProgress;
    bool m_isLoading = false;
    int m_listingsInFlight = 0;
    bool m_viewLoaded = false;
    // Selections and expansions made by the window itself do not count as the user's.
    bool m_updatingSideList = false;
    // A press that changed the side list's selection has shown its share already.
    bool m_sidePressShown = false;
    bool m_restoringExpansion = false;
    bool m_searching = false;

    QMenu* m_contextMenu = nullptr;
    QMap<QString, QAction*> m_menuEntries;
    bool m_cutOperation = false;
    QPointer<InfoWindow> m_infoWindow;
    std::unique_ptr<platform::SerialQueue> m_operationQueue;
    int m_operationsInFlight = 0;
    std::shared_ptr<DriveAccess> m_drive;
};
