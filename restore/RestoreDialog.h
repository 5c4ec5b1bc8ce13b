// RestoreDialog: the restore window: computers list, directory tree and content list of one
// computer's backup, destination choice, restore and removal. GUI thread; its server requests
// wait in local event loops that still run timers and queued calls.
#pragma once

#include "SelectionModeInterface.h"

#include <QDialog>
#include <QMap>
#include <QModelIndex>
#include <QSet>
#include <QSize>
#include <QStringList>
#include <QVariantList>

class ContentModel;
class Directory;
class DirectoryItem;
class DirectoryModel;
class EntryContainer;
class LocalStorage;
class RestoreFiles;
class RequestScope;
class QAbstractItemModel;
class QTreeView;
class Ui_RestoreDialog;

class RestoreDialog : public QDialog
{
    Q_OBJECT

public:
    explicit RestoreDialog(QWidget *parent = nullptr);
    ~RestoreDialog() override;

    // For tests and the tray: what the window shows.
    DirectoryModel *directories() const { return directoryModel; }
    ContentModel *contents() const { return contentModel; }
    bool isTreeReady() const { return treeReady; }
    QString shownComputerName() const { return computerName; }
    QString shownPlatform() const { return platform; }
    bool isRestoring() const { return restoreFiles != nullptr; }
    Ui_RestoreDialog *form() const { return ui; }

    // Shows the contents model in the view as the window does: every row one line high, so
    // that finding a row's place does not add up the heights of the rows before it.
    static void setUpContentsView(QTreeView *view, QAbstractItemModel *model);

    // Runs the window; closing it ends the waits of the requests it made meanwhile, and its
    // later requests fail at once until this returns.
    int exec() override;

signals:
    // A removal was accepted: the account status should be checked again.
    void forceCheckStatus();
    // The tree load that restoreTreeReady() began has ended (loaded or not).
    void treeLoaded();
    // A restore has ended and its outcome was shown.
    void restoreFinished();

public slots:
    void currentIndexChanged(int index);
    void on_removeButton_clicked();
    void on_closeButton_clicked();
    void on_cancelRestore_clicked();
    void on_restoreButton_clicked();
    void on_pathChosenButton_toggled(bool checked);
    void on_directoryContentsView_clicked(const QModelIndex &index);
    void on_directoryContentsView_expanded(const QModelIndex &index);
    void on_directoriesView_clicked(const QModelIndex &index);
    void on_browseToFindPath_clicked();
    void restoreTreeReady();
    void restoreComplete();
    void selectionChanged();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class BusyScope;
    friend class ScratchContents;

    void lockUi();
    void unlockUi();
    void showOverlay(const QString &text);
    void hideOverlay();
    void showMessage(const QString &text);
    void connectModels();
    void updateComputersList();
    // The computers list, then the tree of the computer shown.
    void loadComputersAndTree();

    void clearDirectoryModel();
    void loadDirectories();
    // The computer's folder list read into root. False, its line logged, without local storage
    // or, failed then set, when the list cannot be fetched or read.
    bool fetchDirectories(Directory *root, bool *failed);
    void reselectLastDirectory();
    void selectDirectory(const QModelIndex &index);
    void refreshDirectoryModel();
    void setContentHeaders();

    // Of the folders the list's build found checked as a whole and listing no file, names those
    // the server's folder list no longer holds, their records taken out of list.
    void nameFoldersGone(SelectionModeInterface &mode, RestoreList &list);
    // Folders checked as a whole whose files are not loaded are fetched through scratch; false
    // when one cannot be.
    bool collectItemsToRemove(DirectoryItem *item, ContentModel *scratch);
    void removeFilesFromCache();
    void removeDirectoriesFromCache();
    // Drops each server path's local form from the local state with remove.
    void forgetLocally(const QVariantList &paths, const char *noStorage,
                       bool (LocalStorage::*remove)(const QString &));
    void reloadTree();

    bool isThisComputerShown() const;
    void leaveBusy();
    void fixSize();
    void freeSize();

    Ui_RestoreDialog *ui;
    DirectoryModel *directoryModel = nullptr;
    ContentModel *contentModel = nullptr;
    QString destination;
    EntryContainer *entryContainer = nullptr;
    QMap<int, SelectionModeInterface *> selectionModes;
    RestoreFiles *restoreFiles = nullptr;
    bool treeReady = false;
    bool cancelled = false;
    QVariantList dirsToRemove;
    QVariantList filesToRemove;
    QSet<QString> checkedVersions;
    QSize minimumWindowSize;
    QString computerName;
    QString platform;
    RequestScope *requests = nullptr; // while exec() runs

    // Nested event loops run queued calls: a computer switch waits until no load or restore
    // holds pointers into the tree.
    int busyDepth = 0;
    int pendingComputerIndex = -1;
};
