// A tray icon for tests: records the images, the context menu and the balloons the window asks
// for; emit activated() or messageClicked() on it to act as the user. GUI thread.
#pragma once

#include "TrayIcon.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QStringList>

class RecordingTrayIcon : public TrayIcon
{
public:
    struct Balloon
    {
        QString title;
        QString message;
        QSystemTrayIcon::MessageIcon icon;
        int millisecondsTimeout;
    };

    void setIcon(const QString &resource) override { icons.append(resource); }
    void setContextMenu(QMenu *menu) override { menu_ = menu; }
    QMenu *contextMenu() const override { return menu_; }
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                     int millisecondsTimeout) override
    {
        balloons.append({title, message, icon, millisecondsTimeout});
    }

    QString currentIcon() const { return icons.isEmpty() ? QString() : icons.last(); }

    QStringList icons;
    QList<Balloon> balloons;

private:
    QPointer<QMenu> menu_;
};
