// RestoreDialog: window set-up, computers list and switch, destination controls, browsing
// (tree load, contents, versions) and the restore action. GUI thread.

#include "RestoreDialog.h"
#include "RestoreDialog_p.h"

#include "ComputerList.h"
#include "ContentItem.h"
#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "DirectoryRequest.h"
#include "EntryContainer.h"
#include "EntryNames.h"
#include "EntryParser.h"
#include "File.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "RestoreDetails.h"
#include "RequestScope.h"
#include "RestoreFiles.h"
#include "SelectionModeCustomPath.h"
#include "SelectionModeOriginalPath.h"
#include "ShownListing.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "StorageResults.h"
#include "ui_RestoreDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QTimer>

#include <utility>

namespace {

const char kPreparingTree[] = "Preparing restore tree...";
const char kPreparingInfo[] = "Preparing restore informations...";
const char kRetryRow[] = "Connection error, click to retry";
const char kRetryErrorData[] = "Retry Error";
// Marks the retry row that on_directoryContentsView_expanded() puts below a file.
// on_directoryContentsView_clicked() ignores rows that carry it, as they stand for no entry.
constexpr int kRetryRole = Qt::UserRole + 2;
// Used by freeSize() as the maximum of both sides, to lift the limit that fixSize() sets.
constexpr int kUnlimited = 16777215;

const char kNoEntryRoot[] = "No entry root in container";
const char kNoStorage[] = "No LocalStorage found.";
const char kDirectoriesError[] = "Error downloading directories list, error code: ";
const char kTypeError[] = "[Restore Dialog] Type Error";
const char kUpdateComputersList[] = "updateComputersList";
const char kNoStoragePointer[] = "Could not get pointer to tlocal storage";
const char kConnectDirectories[] =
    "RestoreDialog: could not connect directories model selectionChanged signal";
const char kConnectContent[] = "RestoreDialog: could not connect content model selectionChanged signal";
const char kConnectComputers[] =
    "RestoreDialog: could not connect computersComboBox selectionChanged signal";
const char kRestoreComplete[] = "Restore complete";
const char kFailedToRestore[] = "Failed to restore: ";
const char kReason[] = ", reason: ";
const char kClosedWhileListing[] = "Not restored: the window was closed while the restore was prepared";

} // namespace

// The window's icons and pictures live in this library's resources.
static void initRestoreResources()
{
    // Stands outside the unnamed namespace because this Qt macro declares an external function and
    // cannot be used inside a namespace.
    Q_INIT_RESOURCE(restore);
}

RestoreDialog::RestoreDialog(QWidget *parent)
    : QDialog(parent, Qt::WindowFlags())
    , ui(new Ui_RestoreDialog)
{
    // The resources are registered before setupUi(), so icons named in the form can be found.
    initRestoreResources();
    ui->setupUi(this);
    // Kept before fixSize() overwrites the minimum; freeSize() puts it back.
    minimumWindowSize = minimumSize();
    setWindowFlags(Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    entryContainer = new EntryContainer;
    directoryModel = new DirectoryModel;
    contentModel = new ContentModel;

    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    // Without a storage the computer name and platform stay unset, and fetchDirectories() later
    // stops before any request.
    if (storage) {
        entryContainer->root()->setName(storage->getComputerName());
        computerName = storage->getComputerName();
        platform = ServiceConfig::platformName();
    }

    ui->restoreProgressBox->setEnabled(false);
    ui->restoreProgressBox->hide();
    ui->preparingBox->hide();

    // The dialog owns both modes; the models get a pointer to this map in connectModels(), so the
    // modes have to be in place before that call.
    selectionModes.insert(SelectionModeOriginalPathId, new SelectionModeOriginalPath);
    selectionModes.insert(SelectionModeCustomPathId, new SelectionModeCustomPath);

    connectModels();
    ui->removeButton->setEnabled(false);

    if (storage) {
        const QStringList folders = storage->getRestoreDestinationFolders();
        for (const QString &folder : folders)
            ui->pathWhereToRestoreCombo->addItem(folder);
    }
    ui->splitter->setSizes({300, 500});
    // Once the window shows, and inside its run: closing it ends these waits.
    QTimer::singleShot(0, this, &RestoreDialog::loadComputersAndTree);
}

RestoreDialog::~RestoreDialog()
{
    if (restoreFiles) {
        // Disconnected first, so a restore that ends while it is being deleted cannot call
        // restoreComplete() on a dialog half taken down.
        restoreFiles->disconnect(this);
        delete restoreFiles;
        restoreFiles = nullptr;
    }
    qDeleteAll(selectionModes);
    selectionModes.clear();
    // The models go before the container, because their items point into its entries.
    delete contentModel;
    delete directoryModel;
    delete entryContainer;
    delete ui;
}

bool RestoreDialog::isThisComputerShown() const
{
    // This computer is kept at row 0. The index is -1 while the combo box is empty, which is the
    // case when there is no other computer to choose.
    const int index = ui->computersComboBox->currentIndex();
    return index == 0 || index == -1;
}

// Gives back one level of busyDepth and, at the outermost level, starts a computer switch that
// currentIndexChanged() had put off.
void RestoreDialog::leaveBusy()
{
    // The decrement stands first, so it happens whichever condition holds. From depth 2 it goes to
    // 1 and returns; from 1 it goes to 0 and a waiting switch may start, unless a restore is still
    // running.
    if (--busyDepth > 0 || restoreFiles || pendingComputerIndex < 0)
        return;
    const int index = pendingComputerIndex;
    pendingComputerIndex = -1;
    // Run from the event loop, because the switch deletes the models, which callers further up the
    // stack may still be using.
    QTimer::singleShot(0, this, [this, index] { currentIndexChanged(index); });
}

void RestoreDialog::fixSize()
{
    // Equal minimum and maximum keep the user from resizing the window, and with it the overlay
    // stays centred, until freeSize().
    setMinimumSize(size());
    setMaximumSize(size());
}

void RestoreDialog::freeSize()
{
    setMaximumSize(kUnlimited, kUnlimited);
    setMinimumSize(minimumWindowSize);
}

// ---- window ------------------------------------------------------------------------------------

void RestoreDialog::connectModels()
{
    ui->directoriesView->setModel(directoryModel);
    ui->directoriesView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui->directoriesView->setSelectionBehavior(QAbstractItemView::SelectItems);
    ui->directoriesView->setRootIsDecorated(false);
    // Queued, so the handler runs after the model has finished the change that raised the signal.
    if (!connect(directoryModel, &RestoreEntryModel::selectionChanged, this,
                 &RestoreDialog::selectionChanged, Qt::QueuedConnection))
        qCritical() << kConnectDirectories;

    contentModel->setSortRole(Qt::UserRole);
    contentModel->setReleasesLeftFolders(ContentModel::kHeldFiles);
    setUpContentsView(ui->directoryContentsView, contentModel);
    if (!connect(contentModel, &RestoreEntryModel::selectionChanged, this,
                 &RestoreDialog::selectionChanged, Qt::QueuedConnection))
        qCritical() << kConnectContent;

    if (directoryModel && contentModel) {
        directoryModel->setSelectionModes(&selectionModes);
        // Another computer's paths need not exist here, so its files go to a chosen folder; this
        // computer starts with the original paths.
        directoryModel->setSelectionMode(isThisComputerShown() ? SelectionModeOriginalPathId
                                                               : SelectionModeCustomPathId);
        directoryModel->setParent(this);
        contentModel->setSelectionModes(&selectionModes);
        contentModel->setSelectionMode(directoryModel->selectionModeId());
        contentModel->setParent(this);
    }
}

void RestoreDialog::setUpContentsView(QTreeView *view, QAbstractItemModel *model)
{
    view->setModel(model);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Lets the view take the height of one row for all instead of measuring each, which matters in
    // folders with many entries. Rows of differing height would be drawn wrongly.
    view->setUniformRowHeights(true);
}

// Fills the combo box on the first call; later calls refresh the text of row 0 alone. It waits for
// a request, so the window may have been closed by the time it returns.
void RestoreDialog::updateComputersList()
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kUpdateComputersList << kNoStoragePointer;
        return;
    }
    QComboBox *combo = ui->computersComboBox;
    // Filling the box changes its current index, which would otherwise start computer switches.
    // The signal is connected again at the end.
    disconnect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
               &RestoreDialog::currentIndexChanged);

    QList<ComputerInfo> computers;
    lockUi();
    {
        StorageCommunication communication;
        communication.getComputers(storage->getSessionId(), computers);
    }
    unlockUi();
    // With fewer than two computers, an empty list included, there is nothing to switch between:
    // the box is hidden and its signal stays disconnected.
    if (computers.size() < 2) {
        combo->hide();
        return;
    }
    const QString storedName = storage->getComputerName();
    if (combo->count() == 0) {
        for (const ComputerInfo &computer : std::as_const(computers)) {
            // Row 0 is reserved for this computer, on which isThisComputerShown() relies. For a
            // list of B, this one, C the rows become B, then this and B, then this, B and C.
            const int at = ComputerList::isThisComputer(computer, storedName) ? 0 : combo->count();
            combo->insertItem(at, ComputerList::itemText(computer));
            combo->setItemData(at, computer.name, ComputerList::NameRole);
            combo->setItemData(at, computer.platform, ComputerList::PlatformRole);
            // Inserting above the current row moves the current index along with its item, so it
            // is set back to 0 after each insert.
            combo->setCurrentIndex(0);
        }
    } else {
        for (const ComputerInfo &computer : std::as_const(computers)) {
            if (ComputerList::isThisComputer(computer, storedName))
                combo->setItemText(0, ComputerList::itemText(computer));
        }
    }
    if (!connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
                 &RestoreDialog::currentIndexChanged, Qt::QueuedConnection))
        qCritical() << kConnectComputers;
}

void RestoreDialog::loadComputersAndTree()
{
    updateComputersList();
    // The window may be closed while the list is awaited; the tree is then not requested.
    if (requests && requests->isEnded())
        return;
    restoreTreeReady();
}

// Switches the window to another computer by replacing the entries and both models. It is put off
// while a load or a restore is using them.
void RestoreDialog::currentIndexChanged(int index)
{
    if (busyDepth > 0 || restoreFiles) {
        // Only the latest choice is kept, and leaveBusy() takes it up.
        pendingComputerIndex = index;
        return;
    }
    // Name and platform come from the item's data: a name may itself hold "/".
    QComboBox *combo = ui->computersComboBox;
    computerName = combo->currentData(ComputerList::NameRole).toString();
    platform = combo->currentData(ComputerList::PlatformRole).toString();

    delete entryContainer;
    delete directoryModel;
    delete contentModel;
    entryContainer = new EntryContainer;
    directoryModel = new DirectoryModel;
    contentModel = new ContentModel;
    // No listing belongs to the new models yet, so restoring stays blocked until loadDirectories()
    // succeeds.
    treeReady = false;
    connectModels();
    entryContainer->root()->setName(computerName);

    if (index == 0) {
        ui->pathOriginalButton->setEnabled(true);
        ui->pathOriginalButton->setChecked(true);
        ui->removeButton->show();
        selectionChanged();
    } else {
        ui->pathOriginalButton->setEnabled(false);
        ui->pathChosenButton->setChecked(true);
        // Called by hand because setChecked() emits nothing when the button was checked already,
        // and the folder controls have to be enabled in either case.
        on_pathChosenButton_toggled(true);
        ui->removeButton->setEnabled(false);
        // Removal is offered for this computer alone; selectionChanged() returns early for the
        // others.
        ui->removeButton->hide();
    }
    restoreTreeReady();
}

void RestoreDialog::on_pathChosenButton_toggled(bool checked)
{
    ui->pathWhereToRestoreCombo->setEnabled(checked);
    ui->browseToFindPath->setEnabled(checked);
    if (directoryModel && contentModel) {
        // Both models get the same mode, since on_restoreButton_clicked() reads it from the
        // directory model while the content rows are shown through the other.
        const int id = checked ? SelectionModeCustomPathId : SelectionModeOriginalPathId;
        contentModel->setSelectionMode(id);
        directoryModel->setSelectionMode(id);
    }
}

void RestoreDialog::on_browseToFindPath_clicked()
{
    const QString chosen = Prompter::instance()->existingDirectory(this, QString(), QString());
    // An empty answer means that the dialog was cancelled, and the former destination stays.
    if (chosen.isEmpty())
        return;
    destination = chosen;
    ui->pathWhereToRestoreCombo->setEditText(destination);
}

void RestoreDialog::on_closeButton_clicked()
{
    close();
}

void RestoreDialog::selectionChanged()
{
    if (!isThisComputerShown())
        return;
    const DirectoryItem *root = directoryModel ? directoryModel->root() : nullptr;
    // Partly checked folders count as well: a single checked file deep in the tree may show at the
    // top only as a partial child.
    const bool anything = root
                          && (!root->checkedChildren.isEmpty() || !root->selectedContent.isEmpty()
                              || !root->partialChildren.isEmpty());
    // Checked versions and a running restore both block removal, whatever else is selected.
    ui->removeButton->setEnabled(anything && checkedVersions.isEmpty() && !restoreFiles);
}

void RestoreDialog::lockUi()
{
    // Override cursors form a stack, so a lock needs its own unlockUi(). The enabled state is a
    // plain flag: the first unlock enables the boxes even when locks are nested.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setWindowTitle(tr("Requesting content..."));
    for (QWidget *w : {static_cast<QWidget *>(ui->directoriesBox), static_cast<QWidget *>(ui->restoreBox),
                       static_cast<QWidget *>(ui->restoreProgressBox), static_cast<QWidget *>(ui->restoreTextLabel),
                       static_cast<QWidget *>(ui->locationBox), static_cast<QWidget *>(ui->excludeRemoveBox)})
        w->setEnabled(false);
    ui->LogoLayout->setEnabled(false);
}

void RestoreDialog::unlockUi()
{
    QApplication::restoreOverrideCursor();
    setWindowTitle(tr("Torvaline Backup - Restore"));
    // The list must name the same widgets as in lockUi(); one missing here would stay disabled.
    for (QWidget *w : {static_cast<QWidget *>(ui->directoriesBox), static_cast<QWidget *>(ui->restoreBox),
                       static_cast<QWidget *>(ui->restoreProgressBox), static_cast<QWidget *>(ui->restoreTextLabel),
                       static_cast<QWidget *>(ui->locationBox), static_cast<QWidget *>(ui->excludeRemoveBox)})
        w->setEnabled(true);
    ui->LogoLayout->setEnabled(true);
}

void RestoreDialog::showOverlay(const QString &text)
{
    ui->preparingInfo->setText(text);
    QGroupBox *box = ui->preparingBox;
    // Centred across and a third of the way down: in a window of 900 by 600 a box 300 wide is
    // placed at 300, 200. The place is not updated on a resize, so callers fix the size meanwhile.
    box->move(width() / 2 - box->width() / 2, height() / 3);
    box->show();
}

void RestoreDialog::hideOverlay()
{
    ui->preparingBox->hide();
}

void RestoreDialog::showMessage(const QString &text)
{
    Prompter::instance()->ask(nullptr, QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
}

int RestoreDialog::exec()
{
    RequestScope scope(this);
    // The pointer is set only while the dialog runs, so code that waits tests requests for null
    // before it asks isEnded(). It is reset before the scope on this stack goes away.
    requests = &scope;
    const int result = QDialog::exec();
    requests = nullptr;
    return result;
}

void RestoreDialog::closeEvent(QCloseEvent *event)
{
    // Ended first, so code still waiting for a reply finds isEnded() set when it resumes and
    // leaves without showing anything more.
    if (requests)
        requests->end();
    // The window may close in the middle of a locked wait, and the wait cursor applies to the
    // whole application. Restoring a cursor when none is set does nothing.
    unlockUi();
    if (contentModel)
        QTimer::singleShot(0, contentModel, &ContentModel::stop);
    event->accept();
}

void RestoreDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

// ---- browsing ----------------------------------------------------------------------------------

void RestoreDialog::restoreTreeReady()
{
    {
        BusyScope busy(this);
        fixSize();
        showOverlay(QString::fromLatin1(kPreparingTree));
        lockUi();
        loadDirectories();
        unlockUi();
        hideOverlay();
        freeSize();
        if (directoryModel) {
            directoryModel->setColumnCount(2);
            ui->directoriesView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
            ui->directoriesView->clearSelection();
        }
        // Last, because it needs the filled tree and starts with the selection cleared just above.
        reselectLastDirectory();
    }
    emit treeLoaded();
}

void RestoreDialog::clearDirectoryModel()
{
    // The content rows and the shown directory point into the directory items.
    if (contentModel) {
        contentModel->clear();
        contentModel->forgetDirectory();
    }
    if (directoryModel)
        directoryModel->clear();
}

// Fetches the tree into the entry container and then builds the rows from it. treeReady turns true
// only after a success, and the click and restore handlers test it.
void RestoreDialog::loadDirectories()
{
    BusyScope busy(this);
    clearDirectoryModel();
    treeReady = false;
    if (!entryContainer || !entryContainer->root()) {
        qCritical() << kNoEntryRoot;
        return;
    }
    bool failed = false;
    if (!fetchDirectories(entryContainer->root(), &failed)) {
        // The row is the only one in the tree, and treeReady is false, so a click on it runs
        // loadDirectories() again. Without a storage failed stays false and no retry is offered.
        if (failed && directoryModel)
            directoryModel->appendRow(new QStandardItem(QString::fromLatin1(kRetryRow)));
        return;
    }
    treeReady = true;
    directoryModel->setRootEntry(entryContainer->root());
    if (directoryModel->root())
        ui->directoriesView->expand(directoryModel->root()->index());
}

// Reads the folder tree of the current computer into root, which may be the window's own or a
// temporary one. *failed is set when the request or its data is bad and is otherwise left alone,
// so the caller must start it at false.
bool RestoreDialog::fetchDirectories(Directory *root, bool *failed)
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kNoStorage;
        return false;
    }
    DirectoryRequest request(storage->getSessionId(), computerName, platform, 0);
    request.execute();
    const bool success = request.reply && request.reply->success;
    // The reply may be absent; the log then shows 499 in place of a status.
    if (!success)
        qCritical() << kDirectoriesError << (request.reply ? request.reply->status : 499);
    if (!success || !request.reply->data.isValid()
        || !isShownListing(request.reply->data, ShownListing::Directories)) {
        *failed = true;
        return false;
    }
    // The reply is gone, read into the tree, before anything shows it.
    QVariant listing = std::exchange(request.reply->data, QVariant());
    // The names pass through EntryNames before the parser turns them into entries, so the tree is
    // built from the result and not from the raw reply.
    listing = EntryNames::safeDirectories(listing);
    EntryParser().parseDirectories(std::move(listing), root);
    return true;
}

// Opens the directory stored by on_directoriesView_clicked(), or the top one when it belongs to
// another computer or is not found.
void RestoreDialog::reselectLastDirectory()
{
    if (!directoryModel || !directoryModel->root())
        return;
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage)
        return;
    const QString last = storage->getLastRestoreDirectory();
    if (!last.isEmpty() && computerName == storage->getComputerName() && isThisComputerShown()) {
        // The stored text is the parent's name, a slash and the directory's own name. For
        // "home/docs" the search is for docs, and a docs below work is passed over. The top row
        // has an empty parent name, as in "/name".
        const QStringList parts = last.split(QLatin1Char('/'));
        const QList<QStandardItem *> found = directoryModel->findDirectoryItems(parts.last());
        for (QStandardItem *item : found) {
            const QString parentText = item->parent() ? item->parent()->text() : QString();
            if (parentText + QLatin1Char('/') + item->text() == last) {
                selectDirectory(item->index());
                return;
            }
        }
    }
    selectDirectory(directoryModel->root()->index());
}

// Selecting from code does not emit the view's clicked signal, so the handler is called directly.
// Nothing is deselected here; the callers clear the selection where that is needed.
void RestoreDialog::selectDirectory(const QModelIndex &index)
{
    QItemSelectionModel *selection = ui->directoriesView->selectionModel();
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    selection->select(index, QItemSelectionModel::Select);
    on_directoriesView_clicked(index);
}

// Rebuilds the rows from the entries already held, without requesting the folder tree again.
void RestoreDialog::refreshDirectoryModel()
{
    BusyScope busy(this);
    clearDirectoryModel();
    if (directoryModel && !directoryModel->root()) {
        directoryModel->setRootEntry(entryContainer->root());
        if (directoryModel->root())
            ui->directoriesView->expand(directoryModel->root()->index());
        ui->directoriesView->clearSelection();
    }
    reselectLastDirectory();
}

void RestoreDialog::setContentHeaders()
{
    contentModel->clear();
    contentModel->setHorizontalHeaderLabels(
        {contentModel->headerData(0, Qt::Horizontal).toString(),
         contentModel->headerData(1, Qt::Horizontal).toString(),
         contentModel->headerData(2, Qt::Horizontal).toString()});
    QHeaderView *header = ui->directoryContentsView->header();
    // The resize modes name sections 0 to 2, which must exist when they are set.
    if (header->count() == 3) {
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    }
}

// Shows the contents of the directory at index. Also called from code, by selectDirectory() and by
// the content view when it moves up or down, so it must not rely on the view's selection.
void RestoreDialog::on_directoriesView_clicked(const QModelIndex &index)
{
    BusyScope busy(this);
    lockUi();
    // Reached by a click on the retry row, among others.
    if (!treeReady || !directoryModel || !contentModel) {
        loadDirectories();
        unlockUi();
        return;
    }
    // The empty second cell of the top row stands for no directory.
    DirectoryItem *item = dynamic_cast<DirectoryItem *>(directoryModel->itemFromIndex(index));
    if (!item) {
        unlockUi();
        return;
    }
    setContentHeaders();
    // A false result after the window was closed is no connection error, so no message is shown
    // then.
    if (!contentModel->setDirectory(item, computerName, platform, false) && !(requests && requests->isEnded())) {
        setContentHeaders();
        Prompter::instance()->ask(this, QMessageBox::Critical, tr("Connection Error"),
                                  tr("Click directory view to retry."), QMessageBox::Ok);
    }
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    // Stored for this computer alone, because reselectLastDirectory() uses it for no other. The
    // text must keep the form compared there.
    if (storage && storage->getComputerName() == computerName) {
        const QString parentText = index.parent().isValid() ? index.parent().data().toString()
                                                            : QString();
        storage->storeLastRestoreDirectory(parentText + QLatin1Char('/') + index.data().toString());
    }
    unlockUi();
}

// Acts on the first column: ".." moves up, a folder moves down, a version updates the set of
// checked versions, and a file needs nothing, as its versions come with expanding.
void RestoreDialog::on_directoryContentsView_clicked(const QModelIndex &index)
{
    if (!index.isValid() || index.column() != 0 || index.data(kRetryRole).isValid())
        return;
    // The row that leads up is no ContentItem, which tells it from an entry whose name happens to
    // be "..".
    if (index.data().toString() == QLatin1String("..")
        && !dynamic_cast<ContentItem *>(contentModel->itemFromIndex(index))) {
        const QModelIndexList selected = ui->directoriesView->selectionModel()->selectedIndexes();
        // At the top directory there is no parent to go to.
        if (selected.isEmpty() || !selected.first().parent().isValid())
            return;
        const QModelIndex parent = selected.first().parent();
        on_directoriesView_clicked(parent);
        // The tree's selection has to follow the move, since the next click here takes the shown
        // directory from it.
        ui->directoriesView->clearSelection();
        ui->directoriesView->selectionModel()->setCurrentIndex(parent, QItemSelectionModel::NoUpdate);
        ui->directoriesView->selectionModel()->select(parent, QItemSelectionModel::Select);
        return;
    }
    RestoreItem *item = dynamic_cast<RestoreItem *>(contentModel->itemFromIndex(index));
    Entry *entry = item ? item->entry() : nullptr;
    if (!entry) {
        qCritical() << kTypeError;
        return;
    }
    switch (entry->type()) {
    case Entry::DirectoryType: {
        if (!treeReady || !directoryModel) {
            loadDirectories();
            return;
        }
        const QModelIndexList selected = ui->directoriesView->selectionModel()->selectedIndexes();
        if (selected.isEmpty())
            return;
        const QModelIndex shown = selected.first();
        for (int column = 0; column < directoryModel->columnCount(shown); ++column) {
            for (int row = 0; row < directoryModel->rowCount(shown); ++row) {
                const QModelIndex child = directoryModel->index(row, column, shown);
                // The folder is found by its text among the rows below the shown directory, so the
                // move goes through the tree item and both views stay on the same directory.
                if (child.data().toString() != index.data().toString())
                    continue;
                on_directoriesView_clicked(child);
                ui->directoriesView->clearSelection();
                ui->directoriesView->selectionModel()->setCurrentIndex(child, QItemSelectionModel::NoUpdate);
                ui->directoriesView->selectionModel()->select(child, QItemSelectionModel::Select);
                break;
            }
        }
        break;
    }
    case Entry::FileType:
        break;
    case Entry::VersionType: {
        const QString name = entry->name();
        // The click comes after the check box has changed, and the item holds the new state.
        const int state = storedCheckState(item);
        // The set remembers which versions are checked. While it holds any, removal is disabled
        // here, and selectionChanged() keeps to the same rule.
        if (state == Qt::Checked && !checkedVersions.contains(name)) {
            if (ui->removeButton->isVisible())
                ui->removeButton->setEnabled(false);
            checkedVersions.insert(name);
        } else if (state == Qt::Unchecked) {
            checkedVersions.remove(name);
        }
        if (checkedVersions.isEmpty() && ui->removeButton->isVisible())
            ui->removeButton->setEnabled(true);
        break;
    }
    default:
        qCritical() << kTypeError;
    }
}

void RestoreDialog::on_directoryContentsView_expanded(const QModelIndex &index)
{
    BusyScope busy(this);
    RestoreItem *item = dynamic_cast<RestoreItem *>(contentModel->itemFromIndex(index));
    Entry *entry = item ? item->entry() : nullptr;
    if (!entry || entry->type() != Entry::FileType)
        return;
    File *file = static_cast<File *>(entry);
    // Versions already held are shown at once; the window is locked only when they may have to be
    // requested.
    if (!file->versionsLoaded || file->versions.isEmpty())
        lockUi();
    if (contentModel && !contentModel->appendFileRows(index, computerName, platform)) {
        // Rows of a partial answer are dropped. The retry row keeps the file expandable, so that
        // expanding it again repeats the request.
        item->removeRows(0, item->rowCount());
        auto *retry = new QStandardItem(tr("Connection error, reexpand the file to retry"));
        retry->setData(QString::fromLatin1(kRetryErrorData), kRetryRole);
        item->appendRow(retry);
    }
    unlockUi();
}

// ---- restore -----------------------------------------------------------------------------------

void RestoreDialog::nameFoldersGone(SelectionModeInterface &mode, RestoreList &list)
{
    const QList<QPair<DirectoryItem *, QString>> empty = mode.listedEmpty();
    if (empty.isEmpty() || !entryContainer)
        return;
    // The window's folders on the way down to them, each once.
    QSet<const Entry *> ways;
    for (const auto &folder : empty) {
        // The climb stops at the first folder already in the set, as everything above it is there
        // too. For a/b and a/c the second climb adds just c.
        for (const Entry *up = folder.first->entry(); up && !ways.contains(up); up = up->parent())
            ways.insert(up);
    }
    // A separate container keeps the window's entries, to which the model items point, untouched.
    EntryContainer listed;
    bool failed = false;
    const bool known = fetchDirectories(listed.root(), &failed);
    // Closed while waiting: the list stays as it is, and the caller empties it.
    if (requests && requests->isEnded())
        return;
    // Down the window's tree and the one just read together, along the ways only, matching
    // folders by name level by level.
    QSet<const Entry *> found;
    QList<QPair<const Directory *, const Directory *>> pending;
    // The roots are paired without comparing their names. When the fetch failed, the second tree
    // has no folders, so nothing is found and every folder counts as gone.
    pending.append(qMakePair(entryContainer->root(), listed.root()));
    while (!pending.isEmpty()) {
        const QPair<const Directory *, const Directory *> at = pending.takeLast();
        QHash<QString, const Directory *> byName;
        for (const Directory *sub : at.second->subdirs)
            byName.insert(sub->name(), sub);
        for (const Directory *sub : at.first->subdirs) {
            // Both sides go down one level together, so folders of the same name in different
            // places are not mistaken for each other.
            const Directory *match = byName.value(sub->name());
            if (!ways.contains(sub) || !match)
                continue;
            found.insert(sub);
            pending.append(qMakePair(sub, match));
        }
    }
    QSet<QString> gone;
    for (const auto &folder : empty) {
        if (found.contains(folder.first->entry()))
            continue;
        // Not known to be there: no success is claimed for it.
        mode.noteNoLongerListed(folder.second, known);
        gone.insert(folder.second);
    }
    if (gone.isEmpty())
        return;
    // Nothing is made for them.
    for (auto it = list.begin(); it != list.end();) {
        // Just entries of type 0 with such a path are erased. erase() gives the next position, so
        // the loop must not advance as well.
        if (it.value().type == 0 && gone.contains(it.value().serverPath))
            it = list.erase(it);
        else
            ++it;
    }
}

// Checks the selection and the destination, collects the restore list and hands it to a new
// RestoreFiles. Every return after the button is disabled must enable it again; once the restore
// runs, restoreComplete() does so.
void RestoreDialog::on_restoreButton_clicked()
{
    if (!treeReady)
        return;
    BusyScope busy(this);
    ui->restoreButton->setEnabled(false);
    showOverlay(QString::fromLatin1(kPreparingInfo));

    DirectoryItem *root = directoryModel->root();
    if (root && root->selectedContent.isEmpty() && root->checkedChildren.isEmpty()
        && root->partialChildren.isEmpty()) {
        hideOverlay();
        Prompter::instance()->ask(nullptr, QMessageBox::NoIcon, QString(),
                                  tr("Please select files or folders to restore."), QMessageBox::Ok);
        ui->restoreButton->setEnabled(true);
        return;
    }

    DirectoryItem *selectionRoot = root;
    QString target;
    SelectionModeInterface *mode = directoryModel->selectionMode();
    const bool custom = directoryModel->selectionModeId() == SelectionModeCustomPathId;
    if (custom) {
        // For a chosen folder the mode picks the item at which the selection starts. None means
        // that the checked folders hold nothing to restore.
        selectionRoot = mode ? mode->findSelectionRoot(root) : nullptr;
        if (!selectionRoot) {
            showMessage(tr("Folder is empty. No files to restore."));
            ui->restoreButton->setEnabled(true);
            hideOverlay();
            return;
        }
        target = ui->pathWhereToRestoreCombo->currentText();
        // A relative name would depend on the working directory: it names no folder here.
        if (QDir::isRelativePath(target) || !QFileInfo::exists(target)) {
            Prompter::instance()->ask(nullptr, QMessageBox::NoIcon, QString(),
                                      tr("Path \"") + target + tr("\" does not exist."),
                                      QMessageBox::Ok);
            ui->restoreButton->setEnabled(true);
            hideOverlay();
            return;
        }
        if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
            storage->storeRestoreDestinationFolder(target);
    }
    // Fixed only after the last early return, so those need no freeSize(); the end of the restore
    // calls it.
    fixSize();

    QString basePath;
    // With a selection root of /home/docs/letters basePath becomes "home/docs". It stays empty
    // when the root item itself is used, as that has no parent.
    if (selectionRoot && selectionRoot->parent()) {
        auto *parentItem = static_cast<DirectoryItem *>(selectionRoot->parent());
        basePath = toServerPath(EntryContainer::path(parentItem->entry()));
    }

    lockUi();
    RestoreList list;
    QMap<QString, QString> notRestored;
    {
        ScratchContents scratch(this, contentModel->shownDirectory());
        if (mode) {
            list = mode->collectRestoreItems(selectionRoot, basePath, target, scratch.model(),
                                             !custom);
            // Skipped once the window is closed, since the check would ask the server again.
            if (!(requests && requests->isEnded()))
                nameFoldersGone(*mode, list);
            // Taken out before reset(), as the mode is then made ready for the next run.
            notRestored = mode->notCollected();
            mode->reset();
        }
        // Closed while the list was built: what it holds may lack what the window showed
        // checked, so nothing of it is placed.
        if (requests && requests->isEnded()) {
            for (auto it = list.cbegin(); it != list.cend(); ++it) {
                // Entries of type 1 get this reason unless the mode gave a more exact one. The
                // emptied list still goes to RestoreFiles, so the result names what was not
                // restored.
                if (it.value().type == 1 && !notRestored.contains(it.value().serverPath))
                    notRestored.insert(it.value().serverPath,
                                       QString::fromLatin1(kClosedWhileListing));
            }
            list.clear();
        }
    }
    unlockUi();

    delete restoreFiles;
    restoreFiles = nullptr;
    ui->directoriesBox->setEnabled(false);
    hideOverlay();
    ui->locationBox->setEnabled(false);
    ui->progressBar->setValue(0);
    ui->restoreProgressBox->setEnabled(true);
    ui->restoreProgressBox->show();

    restoreFiles = new RestoreFiles(list, this, ui->progressBar, ui->restoreFileName, computerName,
                                    platform);
    ui->removeButton->setEnabled(false);
    // Given after construction but before start(). An empty folder stands for the original paths;
    // a chosen one is passed in absolute form.
    restoreFiles->setTargetFolder(custom ? QFileInfo(target).absoluteFilePath() : QString());
    for (auto it = notRestored.cbegin(); it != notRestored.cend(); ++it)
        restoreFiles->noteNotRestored(it.key(), it.value());
    // Connected, and the reasons noted, before start(), so a restore that ends within that call is
    // not missed and its result is complete.
    connect(restoreFiles, &RestoreFiles::restoreCompleted, this, &RestoreDialog::restoreComplete,
            Qt::DirectConnection);
    restoreFiles->start();
}

void RestoreDialog::on_cancelRestore_clicked()
{
    // Set before the call, so that the mark stands even if cancelling ends the restore at once.
    // The result step reads it to choose between the details and the short message.
    cancelled = true;
    if (restoreFiles)
        restoreFiles->cancelRestore();
}

void RestoreDialog::restoreComplete()
{
    qDebug() << kRestoreComplete;
    const QString reason = restoreFiles ? restoreFiles->errorReason() : QString();
    // The map is a copy, but its records still belong to the downloader.
    const QMap<QString, DownloadErrorRecord *> failed =
        restoreFiles ? restoreFiles->failedFiles() : QMap<QString, DownloadErrorRecord *>();
    for (auto it = failed.cbegin(); it != failed.cend(); ++it)
        qCritical() << kFailedToRestore << it.key() << kReason << it.value()->reason;
    // Reached from inside the downloader's own calls: delete it once they have returned. The
    // records of `failed` live as long as it does.
    RestoreFiles *finished = restoreFiles;
    // Cleared at once, so that the checks for a running restore no longer see one; finished keeps
    // the object for the step below.
    restoreFiles = nullptr;
    ui->progressBar->setValue(ui->progressBar->maximum());

    // Shown from the event loop, once the downloader's call that ended the restore has returned.
    QTimer::singleShot(0, this, [this, finished, reason, failed] {
        // The refresh below fills the directory model while the event loop runs: a computer
        // switch asked for meanwhile waits until it has ended.
        BusyScope busy(this);
        RestoreDetails details(failed);
        // The tree is rebuilt only when the restore ended without a reason. After an error it
        // stays as it was, in line with the message that the files are still selected.
        if (reason.isEmpty()) {
            details.exec();
            refreshDirectoryModel();
        } else if (!cancelled) {
            details.exec();
        } else {
            showMessage(tr("Restore canceled."));
            cancelled = false;
        }
        // Deleted only after the details were shown and by way of the event loop. Until then the
        // records in failed must stay valid.
        finished->deleteLater();
        ui->directoriesBox->setEnabled(true);
        ui->restoreButton->setEnabled(true);
        ui->locationBox->setEnabled(true);
        ui->restoreProgressBox->setEnabled(false);
        ui->restoreProgressBox->hide();
        freeSize();
        // Removal was disabled when the restore started; this works it out anew from the present
        // selection.
        selectionChanged();
        emit restoreFinished();
    });
}

// Discards the entries held and requests the tree again, keeping the container and its root
// object.
void RestoreDialog::reloadTree()
{
    if (entryContainer && entryContainer->root()) {
        // The models' items point into these entries: empty the models first.
        clearDirectoryModel();
        Directory *root = entryContainer->root();
        for (File *file : std::as_const(root->files))
            delete file;
        for (Directory *dir : std::as_const(root->subdirs))
            delete dir;
        // The lists are emptied right after the deletes, so no pointer to a deleted entry is left
        // when the new listing is read into the same root.
        root->files.clear();
        root->subdirs.clear();
        root->children.clear();
    }
    restoreTreeReady();
    reselectLastDirectory();
}
