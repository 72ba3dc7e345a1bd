/*
 * Builds the browser window and carries it from first showing to closing. Construction makes the
 * widgets and connects them, but lists nothing: the first showWindow() goes through
 * loadViewIfNeeded(), which loads the root, starts the refresh timer and picks the list view. The
 * list and icon views share one model, which pulls its rows through displayedChildren() for the
 * current folder, so a change of folder or search text reaches both. m_menuSelectedItem ties the
 * views to the commands: the selection handlers set it and the item commands act on it. Local-edit
 * sessions live in a map by path until cleanup() ends them.
 */
#include "browser/DLPController.h"
#include "browser/DriveAccess.h"
#include "browser/InfoWindow.h"
#include "platform/core/Queues.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserItemDelegate.h"
#include "browser/BrowserListModel.h"
#include "browser/FileTypes.h"
#include "common/Session.h"
#include "platform/core/Log.h"

#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include "browser/BrowserColumnView.h"
#include "browser/BrowserTransfers.h"
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The button belongs to `parent`. The style's standard icon steps in when the desktop theme has no
// icon of that name, so the button does not stay blank.
QToolButton* toolButton(QWidget* parent, const QString& themeIcon, QStyle::StandardPixmap fallback, const QString& tip)
{
    auto* button = new QToolButton(parent);
    QIcon icon = QIcon::fromTheme(themeIcon);
    if (icon.isNull())
        icon = parent->style()->standardIcon(fallback);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setAutoRaise(true);
    return button;
}

// The theme's plain arrows and refresh sign are drawn in light grey and read as disabled; its
// symbolic ones take the button text's colour, so that they look as enabled as they are.
QIcon navigationIcon(QWidget* button, const QString& symbolicName, QStyle::StandardPixmap fallback)
{
    // Uses the symbolic icon as a stencil: its shape is kept and its colour replaced by the
    // button's text colour. The colour is read once here, so a later palette change does not
    // recolour an icon already made.
    const QIcon symbolic = QIcon::fromTheme(symbolicName);
    if (symbolic.isNull())
        return button->style()->standardIcon(fallback);
    QIcon icon;
    const QColor color = button->palette().color(QPalette::Active, QPalette::ButtonText);
    // Drawn at several sizes so that the icon has a sharp pixmap for common button sizes and
    // scales instead of enlarging a small one.
    for (int size : {16, 24, 32}) {
        QPixmap pixmap = symbolic.pixmap(size, size);
        QPainter painter(&pixmap);
        // SourceIn takes the colour from the fill and multiplies its opacity by what the pixmap
        // already has: a transparent pixel stays transparent and a half-opaque edge stays
        // half-opaque. The default mode would paint a solid square.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        // Painting has to end before the pixmap is handed to the icon; a pixmap should not be
        // copied while a painter is active on it.
        painter.end();
        // Given for the Normal mode alone; the greyed look of a disabled button, such as Back
        // without history, is derived from it by Qt.
        icon.addPixmap(pixmap, QIcon::Normal);
    }
    return icon;
}

} // namespace

DLPController::DLPController(QWidget* parent)
    : QMainWindow(parent), m_root(DLPItem::make())
{
    // Two placeholders until the first share rebuild; they match no share root and go then.
    m_dlpFolders = {DLPItem::make(), DLPItem::make()};
    // Comes before buildWindow(), which looks up theme icons while it makes the toolbar.
    // BrowserTransfers::install() in turn needs the list and icon views, so it has to follow
    // buildWindow().
    ensureIconTheme();
    buildWindow();
    buildContextMenu();
    BrowserTransfers::install(this);
    setDriveAccess(DriveAccess::hostOnBus());
}

DLPController::~DLPController()
{
    BKH_LOG_INFO(QStringLiteral("deinit localEditController"));
    // The sessions are ended here, while the map that holds them still exists; members are
    // destroyed after this body.
    cleanup();
    // The views outlive this body while the window closes; they must not read the state below.
    m_listModel->setChildrenProvider({});
    // Both providers capture `this` and read members such as m_currentItem and m_uploadProgress.
    // Child widgets are deleted by the QObject base, after those members are gone.
    m_listModel->setProgressProvider({});
}

// The order matters: buildListView() makes m_listModel, which the icon view and the no-match texts
// below use.
void DLPController::buildWindow()
{
    setWindowTitle(QStringLiteral("Brackenhold"));
    resize(1000, 640);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildToolbar());
    m_listingFailureLabel = new QLabel(central);
    m_listingFailureLabel->setObjectName(QStringLiteral("listingFailureLabel"));
    m_listingFailureLabel->setWordWrap(true);
    m_listingFailureLabel->setContentsMargins(10, 6, 10, 6);
    // A label normally leaves its background unpainted; without this the tooltip colour set next
    // would not show.
    m_listingFailureLabel->setAutoFillBackground(true);
    m_listingFailureLabel->setBackgroundRole(QPalette::ToolTipBase);
    m_listingFailureLabel->setForegroundRole(QPalette::ToolTipText);
    m_listingFailureLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_listingFailureLabel->hide();
    layout->addWidget(m_listingFailureLabel);

    auto* splitter = new QSplitter(Qt::Horizontal, central);
    buildSideList();
    splitter->addWidget(m_sideOutlineView);

    m_viewStack = new QStackedWidget(splitter);
    buildListView();
    // The stack's page numbers must equal the ViewType values, because changeViewType() uses the
    // segment as page index: list 0, icons 1, columns 2. Adding pages in another order would show
    // the wrong view.
    m_viewStack->addWidget(m_outlineView);
    m_collectionView = new QListView(m_viewStack);
    m_collectionView->setObjectName(QStringLiteral("collectionView"));
    m_collectionView->setViewMode(QListView::IconMode);
    m_collectionView->setResizeMode(QListView::Adjust);
    m_collectionView->setIconSize(QSize(48, 48));
    m_collectionView->setGridSize(QSize(110, 90));
    m_collectionView->setWordWrap(true);
    // setModel() also installs a new selection model, so this must precede the selectionChanged
    // connection below.
    m_collectionView->setModel(m_listModel);
    m_collectionView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Leaves double clicks out of the edit triggers, so that they open the item and do not start a
    // rename.
    m_collectionView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    m_collectionView->setItemDelegate(new FileNameDelegate(m_collectionView));
    m_viewStack->addWidget(m_collectionView);
    connect(m_collectionView, &QAbstractItemView::doubleClicked, this, &DLPController::iconDoubleClicked);
    // The icon the user selects is the one the menu and the item commands act on.
    connect(m_collectionView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
        // When a click moves the selection from A to B, both sets are filled. Testing `selected`
        // first makes B the menu's item; testing `deselected` first would clear it.
        if (!selected.isEmpty())
            m_menuSelectedItem = m_listModel->itemAt(selected.indexes().first());
        else if (!deselected.isEmpty())
            m_menuSelectedItem = nullptr;
    });
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_outlineView), static_cast<QAbstractItemView*>(m_collectionView)}) {
        auto* label = new QLabel(view->viewport());
        label->setObjectName(QStringLiteral("noMatchLabel"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        // The label lies over the viewport; without this it would take the clicks and drops meant
        // for the view beneath.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setForegroundRole(QPalette::PlaceholderText);
        auto* center = new QVBoxLayout(view->viewport());
        center->addWidget(label);
        label->hide();
        m_noMatchLabels.append(label);
    }
    // Visibility of the text depends on the row count, so it is worked out again on the model
    // signals that can change that count.
    connect(m_listModel, &QAbstractItemModel::modelReset, this, &DLPController::updateNoMatchText);
    connect(m_listModel, &QAbstractItemModel::rowsInserted, this, &DLPController::updateNoMatchText);
    connect(m_listModel, &QAbstractItemModel::rowsRemoved, this, &DLPController::updateNoMatchText);
    m_browserView = new BrowserColumnView(this, m_viewStack);
    m_viewStack->addWidget(m_browserView);
    splitter->addWidget(m_viewStack);
    // Only the view stack has a stretch factor, so resizing the window changes its width and
    // leaves the side list's alone.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({200, 800});
    layout->addWidget(splitter, 1);
    setCentralWidget(central);

    // Made here but not started; loadViewIfNeeded() starts it after the first listing of the root
    // has been asked for.
    m_timer = new QTimer(this);
    m_timer->setInterval(10000);
    connect(m_timer, &QTimer::timeout, this, &DLPController::refreshTick);
}

QWidget* DLPController::buildToolbar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);

    m_backButton = toolButton(bar, QStringLiteral("go-previous"), QStyle::SP_ArrowBack, QStringLiteral("Back"));
    m_forwardButton = toolButton(bar, QStringLiteral("go-next"), QStyle::SP_ArrowForward, QStringLiteral("Forward"));
    // Replaces the plain theme icon that toolButton() has just set.
    m_backButton->setIcon(navigationIcon(m_backButton, QStringLiteral("go-previous-symbolic"), QStyle::SP_ArrowBack));
    m_forwardButton->setIcon(navigationIcon(m_forwardButton, QStringLiteral("go-next-symbolic"), QStyle::SP_ArrowForward));
    connect(m_backButton, &QAbstractButton::clicked, this, &DLPController::goBack);
    connect(m_forwardButton, &QAbstractButton::clicked, this, &DLPController::goForward);
    row->addWidget(m_backButton);
    row->addWidget(m_forwardButton);
    row->addSpacing(8);

    m_segmentedControl = new QButtonGroup(bar);
    m_segmentedControl->setExclusive(true);
    const struct {
        const char* icon;
        QStyle::StandardPixmap fallback;
        const char* tip;
    } segments[] = {{"view-list-details", QStyle::SP_FileDialogDetailedView, "List"},
                    {"view-grid", QStyle::SP_FileDialogListView, "Icons"},
                    {"view-column", QStyle::SP_FileDialogContentsView, "Columns"}};
    // The loop index becomes the button's id and must match ViewType: the third entry, Columns,
    // gets id 2, which is ColumnView.
    for (int i = 0; i < 3; ++i) {
        QToolButton* button = toolButton(bar, QString::fromLatin1(segments[i].icon), segments[i].fallback,
                                         QString::fromLatin1(segments[i].tip));
        button->setCheckable(true);
        button->setAutoRaise(false);
        m_segmentedControl->addButton(button, i);
        row->addWidget(button);
    }
    // Spacing is a property of the whole row, so this also applies to the buttons added before it.
    row->setSpacing(2);
    // idClicked comes from user clicks, not from setChecked(), so changeViewType() can check the
    // button itself without being called again.
    connect(m_segmentedControl, &QButtonGroup::idClicked, this, &DLPController::changeViewType);
    row->addSpacing(12);

    m_titleLabel = new QToolButton(bar);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setAutoRaise(true);
    m_titleLabel->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QFont titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    // With this policy a right click arrives as a signal, so both mouse buttons open the same path
    // menu.
    m_titleLabel->setContextMenuPolicy(Qt::CustomContextMenu);
    m_pathMenu = new QMenu(m_titleLabel);
    connect(m_titleLabel, &QToolButton::clicked, this, &DLPController::showTitleMenu);
    connect(m_titleLabel, &QWidget::customContextMenuRequested, this, &DLPController::showTitleMenu);
    row->addWidget(m_titleLabel);
    row->addStretch(1);

    m_loadingProgress = new QProgressBar(bar);
    m_loadingProgress->setObjectName(QStringLiteral("m_loadingProgress"));
    // A range of 0 to 0 turns the bar into a busy indicator without a percentage, as a listing has
    // no known length.
    m_loadingProgress->setRange(0, 0);
    m_loadingProgress->setTextVisible(false);
    m_loadingProgress->setFixedSize(60, 10);
    m_loadingProgress->hide();
    row->addWidget(m_loadingProgress);

    m_refreshButton = toolButton(bar, QStringLiteral("view-refresh"), QStyle::SP_BrowserReload, QStringLiteral("Refresh"));
    m_refreshButton->setIcon(navigationIcon(m_refreshButton, QStringLiteral("view-refresh-symbolic"), QStyle::SP_BrowserReload));
    connect(m_refreshButton, &QAbstractButton::clicked, this, &DLPController::refreshCurrentItem);
    row->addWidget(m_refreshButton);

    m_searchTextField = new QLineEdit(bar);
    m_searchTextField->setObjectName(QStringLiteral("searchTextField"));
    m_searchTextField->setPlaceholderText(QStringLiteral("Search"));
    m_searchTextField->setClearButtonEnabled(true);
    m_searchTextField->setFixedWidth(200);
    connect(m_searchTextField, &QLineEdit::textChanged, this, &DLPController::searchTextChanged);
    row->addWidget(m_searchTextField);
    return bar;
}

void DLPController::buildSideList()
{
    m_sideOutlineView = new QTreeWidget(this);
    m_sideOutlineView->setObjectName(QStringLiteral("dlp"));
    m_sideOutlineView->setHeaderHidden(true);
    m_sideOutlineView->setRootIsDecorated(false);
    m_sideOutlineView->setIndentation(12);
    m_sideOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sideOutlineView->setFrameShape(QFrame::NoFrame);
    m_sideOutlineView->setBackgroundRole(QPalette::Window);
    m_sideOutlineView->viewport()->setBackgroundRole(QPalette::Window);
    m_sharesRow = new QTreeWidgetItem(m_sideOutlineView, {QStringLiteral("Shares")});
    // Enabled but not selectable: the heading stays readable and cannot become the selected share.
    m_sharesRow->setFlags(Qt::ItemIsEnabled);
    QFont headerFont = m_sideOutlineView->font();
    headerFont.setBold(true);
    m_sharesRow->setFont(0, headerFont);
    m_sharesRow->setForeground(0, m_sideOutlineView->palette().brush(QPalette::PlaceholderText));
    m_sharesRow->setExpanded(true);
    connect(m_sideOutlineView, &QTreeWidget::itemSelectionChanged, this, &DLPController::sideSelectionChanged);
    // Pressing the row that is already selected changes no selection, so itemSelectionChanged
    // stays silent; this signal lets such a press bring its share back after the user has gone
    // into a folder.
    connect(m_sideOutlineView, &QTreeWidget::itemPressed, this, &DLPController::sideRowPressed);
}

void DLPController::buildListView()
{
    m_listModel = new BrowserListModel(this);
    // The model asks with no parent for its top level, which is the current folder, or the virtual
    // root until one is chosen. With a parent it gets that folder's children, for expanded rows.
    m_listModel->setChildrenProvider([this](const DLPItemRef& parent) {
        return displayedChildren(parent ? parent : (m_currentItem ? m_currentItem : m_root));
    });
    m_listModel->setProgressProvider([this](const DLPItem& item) { return uploadProgressValue(item, m_uploadProgress); });

    m_outlineView = new BKHOutlineView(this);
    m_outlineView->setObjectName(QStringLiteral("file"));
    m_outlineView->setModel(m_listModel);
    m_outlineView->setItemDelegateForColumn(BrowserListModel::NameColumn, new BrowserItemDelegate(m_outlineView));
    m_outlineView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A double click opens; names are edited through the rename action (or its key).
    m_outlineView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    m_outlineView->setExpandsOnDoubleClick(false);
    // Lets the view take one row's height for all, which keeps long folders quick; it holds only
    // while no row is taller than the others.
    m_outlineView->setUniformRowHeights(true);
    m_outlineView->setAlternatingRowColors(true);
    m_outlineView->setIconSize(QSize(16, 16));
    m_outlineView->setFrameShape(QFrame::NoFrame);
    // Needed because the selection handler below sets the menu's item but does not clear it.
    m_outlineView->deselectDelegate = [this] { m_menuSelectedItem = nullptr; };

    QHeaderView* header = m_outlineView->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(true);
    header->resizeSection(BrowserListModel::NameColumn, 340);
    header->resizeSection(BrowserListModel::KindColumn, 170);
    header->resizeSection(BrowserListModel::LengthColumn, 90);
    connect(header, &QHeaderView::sectionClicked, this,
            [this](int column) { didClickTableColumn(BrowserListModel::columnIdentifier(column)); });
    connect(header, &QHeaderView::sectionHandleDoubleClicked, m_outlineView, &QTreeView::resizeColumnToContents);

    m_headerMenu = new QMenu(header);
    for (int column = BrowserListModel::KindColumn; column < BrowserListModel::ColumnCount; ++column) {
        const QString identifier = BrowserListModel::columnIdentifier(column);
        QAction* action = m_headerMenu->addAction(m_listModel->headerData(column, Qt::Horizontal).toString());
        // The object name carries the column identifier; the header's menu handler below turns it
        // back into a column to set the check mark.
        action->setObjectName(identifier);
        action->setCheckable(true);
        action->setChecked(true);
        connect(action, &QAction::triggered, this, [this, identifier] { toggleColumn(identifier); });
    }
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    // Check marks are taken from the view's real column state before each opening, so they are
    // right even if a column was hidden some other way.
    connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint& point) {
        for (QAction* action : m_headerMenu->actions())
            action->setChecked(!m_outlineView->isColumnHidden(BrowserListModel::columnOf(action->objectName())));
        m_headerMenu->popup(header->mapToGlobal(point));
    });

    connect(m_outlineView, &QTreeView::expanded, this, &DLPController::listExpanded);
    connect(m_outlineView, &QAbstractItemView::doubleClicked, this, &DLPController::listDoubleClicked);
    connect(m_outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Ctrl-clicking a selected row deselects it yet leaves it current, hence the isSelected()
        // test; the menu's item then stays as it was.
        const QModelIndex current = m_outlineView->selectionModel()->currentIndex();
        if (m_outlineView->selectionModel()->isSelected(current))
            m_menuSelectedItem = m_listModel->itemAt(current);
    });
    updateSortIndicator();
}

void DLPController::loadViewIfNeeded()
{
    if (m_viewLoaded)
        return;
    // Set before the work starts, so a call arriving while the view loads returns at once and the
    // root is not loaded twice.
    m_viewLoaded = true;
    reloadRoot();
    // The empty completion means that nothing here waits for the answer or reacts to an error.
    sendViewerFileTypesRequest([](const QStringList&, const std::optional<QString>&) {});
    m_timer->start();
    // Also checks the first segment button; until then no button is checked and viewType() returns
    // -1.
    changeViewType(ListView);
}

void DLPController::showWindow()
{
    loadViewIfNeeded();
    show();
    raise();
    activateWindow();
}

void DLPController::cleanup()
{
    // Iterates over a copy of the keys, since entries are removed on the way. A second call, as
    // from the destructor after a log-off, finds the map empty and does nothing.
    const QStringList paths = localEditControllers.keys();
    for (const QString& path : paths) {
        BKH_LOG_INFO(QStringLiteral("deinit localEditController - ") + path);
        // The local shared pointer keeps the session alive until its cleanup() returns, even if
        // its map entry goes meanwhile. A missing entry gives null and is skipped.
        if (const std::shared_ptr<LocalEditController> controller = localEditControllers.value(path))
            controller->cleanup();
        localEditControllers.remove(path);
    }
}

void DLPController::closeWindow()
{
    close();
    emit windowClosed();
}

std::shared_ptr<LocalEditController> DLPController::editLocally(const QString& serverPath)
{
    // Builds the map key in backslash form without leading separators: "/Projects/a.txt" becomes
    // "\Projects\a.txt", then "Projects\a.txt". Lookups in localEditControllers must use the same
    // form.
    QString key = QString(serverPath).replace(u'/', u'\\');
    while (key.startsWith(u'\\'))
        key.remove(0, 1);
    auto controller = LocalEditController::create(Session::serverURL().value_or(QString()), key);
    localEditControllers.insert(key, controller);
    // The download callback holds the session weakly, so it does not prolong its life. If the
    // session is gone when the download ends, lock() gives null and nothing is opened; a failed
    // download opens nothing either.
    std::weak_ptr<LocalEditController> weak = controller;
    controller->initiateDownload(true, true, [weak](const QString& localFile, const QUrl& localDir, bool downloaded) {
        if (const auto self = weak.lock(); self && downloaded)
            self->startEditing(localFile, localDir);
    });
    return controller;
}

void DLPController::refreshTick()
{
    BKH_LOG_INFO(QStringLiteral("reload DLP"));
    // The steps build on each other: the share roots are rebuilt, then become the root's rows,
    // then are sorted, and are shown last. Inside a folder the views are not reloaded, so a tick
    // does not disturb them.
    reloadShares();
    showSharesAtRoot();
    sort(m_sortKey, *m_root);
    // The list holds the root's rows by object; show the rebuilt ones when the root is shown.
    if (m_currentItem == m_root)
        reloadViews();
}

void DLPController::setIsLoading(bool busy)
{
    m_isLoading = busy;
    // The flag changes at once, the bar when the event loop next runs, so isLoading() can be ahead
    // of what is visible. Queued calls run in order, so the last state asked for wins.
    QMetaObject::invokeMethod(this, [this, busy] {
        m_loadingProgress->setVisible(busy);
    }, Qt::QueuedConnection);
}

void DLPController::changeViewType(int segment)
{
    if (QAbstractButton* button = m_segmentedControl->button(segment))
        button->setChecked(true);
    // Clamps the page to the three that exist: -1 gives 0 and 5 gives 2.
    m_viewStack->setCurrentIndex(qBound(0, segment, 2));
    if (segment == ListView)
        m_menuSelectedItem = nullptr;
    if (segment == ColumnView) {
        // The column view keeps its own columns, so they are reloaded first and then opened at the
        // folder the other views were showing.
        m_browserView->reloadRoot();
        m_browserView->openAt(m_currentItem);
    }
}

void DLPController::updateNoMatchText()
{
    const QString text = m_searchTextField->text();
    // An empty folder without a search shows no text; a folder of 12 items with a search matching
    // none has no rows left and does.
    const bool noMatch = !text.isEmpty() && m_currentItem && m_listModel->rowCount() == 0;
    for (QLabel* label : std::as_const(m_noMatchLabels)) {
        label->setText(QStringLiteral("No items match “%1”").arg(text));
        label->setVisible(noMatch);
    }
}

int DLPController::viewType() const
{
    // The checked button is the record of the view type; no separate field needs to be kept in
    // step.
    return m_segmentedControl->checkedId();
}
