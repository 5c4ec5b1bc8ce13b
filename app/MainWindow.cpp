// The tray window's construction, window events and the slots that only forward a request.
#include "MainWindow.h"

#include "LocalStorage.h"
#include "TorvalineApplication.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeyEvent>

namespace {

// Sets up the tray client's window from the stored settings and turns user actions into signals
// for the engine. Slots in the other direction store the engine's figures and refresh the look.
// The window owns no engine pointer: requests leave as signals, and whoever connects them decides
// where they go.
const char kTitlePrefix[] = "Torvaline Backup: ";
const char kRefreshConnectFailed[] = "Could not connect updateTrayTimer timeout";
const char kAnimationConnectFailed[] = "Could not connect animationTimer timeout";
const int kRefreshIntervalMs = 2000;

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), clock([] { return QDateTime::currentDateTime(); })
{
    lastStatusResult.status = 0;
    ui->setupUi(this);

    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    // Without a storage the window still opens, with no folders and its title unchanged.
    const QStringList directories = storage ? storage->getDirectories() : QStringList();
    if (storage)
        setWindowTitle(QLatin1String(kTitlePrefix) + storage->getComputerName());

    directoriesModel.setColumnCount(1);
    ui->directoriesList->setModel(&directoriesModel);
    for (const QString &directory : directories) {
        // Inserting at the top reverses the order: stored A, B, C is listed as C, B, A.
        directoriesModel.insertRow(0);
        directoriesModel.setData(directoriesModel.index(0, 0), directory, Qt::EditRole);
    }
    ui->saveFoldersButton->setEnabled(false);

    updateTrayTimer.setInterval(kRefreshIntervalMs);
    updateTrayTimer.setSingleShot(false);
    if (!connect(&updateTrayTimer, &QTimer::timeout, this, &MainWindow::trayMenuUpdateActions, Qt::QueuedConnection))
        qCritical() << kRefreshConnectFailed;
    if (!connect(&animationTimer, &QTimer::timeout, this, &MainWindow::changeTrayIcon))
        qCritical() << kAnimationConnectFailed;

    connectUpdateOffer();
    installEntryToolTips();
    watchMenuOpen();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::setClock(std::function<QDateTime()> newClock)
{
    clock = std::move(newClock);
}

QDateTime MainWindow::now() const
{
    // Calls the function without a test, so setClock() must never be given an empty one.
    return clock();
}

void MainWindow::changeEvent(QEvent *e)
{
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape)
        return;
    // Hiding sends no close event, so closeEvent() and what it asks are passed by.
    hide();
    trayMenuUpdate();
}

void MainWindow::forceCheckStatusSlot()
{
    emit forceCheckStatus();
}

void MainWindow::debugExitButton_clicked()
{
    // As at the end of the session: every event loop ends, a request's wait included, and the
    // shutdown runs once the main loop has returned.
    if (auto *application = qobject_cast<TorvalineApplication *>(QCoreApplication::instance()))
        application->endWithoutQuestions();
    else
        QCoreApplication::exit(0);
}

void MainWindow::logIn()
{
    emit userNotLoggedIn(LOGIN_REASON_USER);
}

void MainWindow::forceBackup()
{
    emit forceBackupStart();
}

void MainWindow::stopBackup()
{
    // The look changes first; the engine hears of the stop later, through a queued connection.
    updateVisualStatus(STATE_STOPPING);
    emit stopBackup(STOP_USER);
}

void MainWindow::updateFilesFoundAndUploadedCount(quint64 foundSize, quint64 uploadedSize)
{
    filesFoundSizeCount = foundSize;
    filesUploadSizeCount = uploadedSize;
}

void MainWindow::setLastResultStatus(StatusResult status)
{
    lastStatusResult = status;
    // A figure that is negative when read as signed, such as -1, keeps the last good one on
    // display, while lastStatusResult holds the reply as it came.
    if (qint64(status.usedSpace) >= 0)
        displayedUsedSpace = qint64(status.usedSpace);
    if (qint64(status.totalSpace) >= 0)
        displayedTotalSpace = qint64(status.totalSpace);
    stateChanged();
}

int MainWindow::usedSpacePercent() const
{
    // The leading :: is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return ::usedSpacePercent(displayedUsedSpace, displayedTotalSpace);
}
