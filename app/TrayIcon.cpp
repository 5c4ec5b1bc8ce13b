// The tray icon port and its QSystemTrayIcon adaptor.
#include "TrayIcon.h"

#include <QIcon>
#include <QMenu>

// Forwards the tray window's calls to a QSystemTrayIcon and repeats that icon's signals as its
// own.
TrayIcon::~TrayIcon() = default;

SystemTrayIcon::SystemTrayIcon(QSystemTrayIcon *icon, QObject *parent)
    : TrayIcon(parent), trayIcon(icon)
{
    // Signals connected straight to signals are emitted again with the same arguments, so no slots
    // are needed in between.
    connect(trayIcon, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
}

void SystemTrayIcon::setIcon(const QString &resource)
{
    trayIcon->setIcon(QIcon(resource));
}

void SystemTrayIcon::setContextMenu(QMenu *menu)
{
    trayIcon->setContextMenu(menu);
}

QMenu *SystemTrayIcon::contextMenu() const
{
    // Read back from the icon itself, so it is null until a menu has been set.
    return trayIcon->contextMenu();
}

void SystemTrayIcon::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                                 int millisecondsTimeout)
{
    trayIcon->showMessage(title, message, icon, millisecondsTimeout);
}
