// The tray window's update offer and the launch of the restore window. GUI thread.
#include "MainWindow.h"

void MainWindow::connectUpdateOffer()
{
}

void MainWindow::applicationUpdateAvailable()
{
}

void MainWindow::restoreWindowTriggered()
{
}
