// The error report dialog. GUI thread.

#include "ErrorReportDialog.h"

#include "CrashHandler.h"
#include "ErrorReporting.h"
#include "LocalStorage.h"
#include "ProcessLauncher.h"
#include "StorageCommunication.h"
#include "ui_ErrorReportDialog.h"

#include <QCoreApplication>
#include <QSharedPointer>

// Shows the error report dialog, sends the report when asked and may start the program again. Both
// buttons end exec() through accept() or reject(), after the restart box has been honoured.
// offerCrashReport() uses the same dialog at start-up, with the new process switched off.
ErrorReportDialog::ErrorReportDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::ErrorReportDialog)
{
    ui->setupUi(this);
}

ErrorReportDialog::~ErrorReportDialog()
{
    delete ui;
}

void ErrorReportDialog::setRestartInProcess(bool inProcess)
{
    m_restartInProcess = inProcess;
}

void ErrorReportDialog::on_sendReportBtn_clicked()
{
    // Disabled before the request, whose wait runs an event loop: the choices must not change
    // under it.
    ui->sendReportBtn->setEnabled(false);
    ui->closeBtn->setEnabled(false);
    ui->restartChckBox->setEnabled(false);

    const QString sessionId = LocalStorage::getInstance()->getSessionId();
    // The request waits in a loop that leaves out user input; a silent server ends it through
    // the request's stall limit.
    const QSharedPointer<StorageCommunication> communication(new StorageCommunication);
    communication->reportError(sessionId, reportText.toUtf8(), true);

    if (ui->restartChckBox->isChecked())
        restartApplication();
    accept();
}

void ErrorReportDialog::on_closeBtn_clicked()
{
    if (ui->restartChckBox->isChecked())
        restartApplication();
    reject();
}

void ErrorReportDialog::restartApplication()
{
    // The start-up that shows the dialog simply goes on after exec(); a second process would run
    // beside it.
    if (m_restartInProcess)
        return;
    ProcessLauncher::instance()->startDetached(QCoreApplication::applicationFilePath(), QStringList(),
                                               QString());
}

void offerCrashReport(const QString &dataDirectory)
{
    CrashRecord record;
    // No record to take means a normal start, without a dialog.
    if (!takeCrashRecord(crashRecordPath(dataDirectory), &record))
        return;
    const QString trace = stackTrace(record);
    if (presentErrorReport(nullptr, trace))
        return;
    ErrorReportDialog dialog(nullptr);
    dialog.reportText = trace;
    dialog.setRestartInProcess(true);
    dialog.exec();
}
