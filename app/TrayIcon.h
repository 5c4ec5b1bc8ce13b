// The tray icon as the tray window uses it: a small port over QSystemTrayIcon, so tests can hand
// the window a recorder. GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

class TrayIcon : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~TrayIcon() override;

    // The image, as a resource path (":/tray-ok").
    virtual void setIcon(const QString &resource) = 0;
    virtual void setContextMenu(QMenu *menu) = 0;
    virtual QMenu *contextMenu() const = 0;
    virtual void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                             int millisecondsTimeout) = 0;

signals:
    // The icon's own signals, passed on.
    void activated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();
};

// The desktop's tray icon (not owned; it must outlive the adaptor).
class SystemTrayIcon : public TrayIcon
{
    Q_OBJECT

public:
    explicit SystemTrayIcon(QSystemTrayIcon *icon, QObject *parent = nullptr);

    void setIcon(const QString &resource) override;
    void setContextMenu(QMenu *menu) override;
    QMenu *contextMenu() const override;
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                     int millisecondsTimeout) override;

    QSystemTrayIcon *icon() const { return trayIcon; }

private:
    QSystemTrayIcon *trayIcon;
};
