// The folder choice page of the tray window, the removal of dropped folders, the backup mode
// and skipping a backup. GUI thread.
#include "MainWindow.h"

#include <QCloseEvent>

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
}

void MainWindow::showFolderChoice(bool)
{
}

void MainWindow::afterSuccessfulLogin()
{
}

void MainWindow::chooseFoldersToBackup(bool addDefaultFolder)
{
    showFolderChoice(addDefaultFolder);
}

void MainWindow::on_addDirectory_clicked()
{
}

void MainWindow::on_removeDirectory_clicked()
{
}

void MainWindow::on_saveFoldersButton_clicked()
{
}

bool MainWindow::removeDirsFromServer(const QStringList &)
{
    return false;
}

bool MainWindow::removeDirsFromLocalStorage(const QStringList &)
{
    return false;
}

void MainWindow::changeOptions()
{
}

void MainWindow::skipNextBackup()
{
}
