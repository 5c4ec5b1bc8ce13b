// The installer's window: welcome page, then the whole installation (offline from the package
// beside the installer, or online from the server's update answer) run inside the Install
// button's click. GUI thread only.
#pragma once

#include <QMainWindow>
#include <QString>

class QFile;
class QShortcut;
class RSGoogleAnalytics;
class Ui_InstallerWindow;

class InstallerWindow : public QMainWindow
{
    Q_OBJECT

public:
    // analytics may be null: no usage events are sent then.
    InstallerWindow(QWidget *parent, RSGoogleAnalytics *analytics);
    ~InstallerWindow() override;

    // The install log, removed when a fresh installation is cancelled; not owned.
    void setLogFile(QFile *logFile);

    // The folder the offline package is looked for in; the installer's own folder by default.
    void setPackageFolder(const QString &folder);

    // The offline package's file name, and the client's program folder name.
    static QString packageBaseName();
    static QString packageFileName();

public slots:
    void cancelInstallation();
    void welcomeAccepted();
    void welcome();
    void labelLinkActivated(const QString &link);
    void installApplication();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void showTab(QWidget *page, const QString &title);
    void connectSignals();
    void initTabs();
    void installOffline(const QString &packagePath);
    void installOnline();
    // Copies the source into a new folder and puts it in the place of the program folder.
    bool copyProgramFolder(const QString &source);
    // Removes the earlier install, all but the new program folder (already in place) and the
    // install log; true when the client no longer counts as installed.
    bool uninstallPreviousVersion();
    void registerAutostartAndShortcuts();
    void finishInstallation();
    bool storeConfiguration();
    void trackEvent(const QString &label);
    void showError(const QString &title, const QString &text);

    Ui_InstallerWindow *m_form;
    RSGoogleAnalytics *m_analytics;
    QString m_installRoot;
    QString m_programDirectory;
    QString m_executableName;
    QString m_computerName;
    QString m_packageFolder;
    bool m_alreadyInstalled = false;
    QShortcut *m_nextPageShortcut = nullptr;
    QShortcut *m_previousPageShortcut = nullptr;
    bool m_cancelRequested = false;
    QFile *m_logFile = nullptr;
};
