// The error report dialog: tells the user the client must close, sends the report with the log
// to the server and offers a restart. GUI thread; made by the code that shows it, for one exec().
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class ErrorReportDialog;
}

class ErrorReportDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ErrorReportDialog(QWidget *parent = nullptr);
    ~ErrorReportDialog() override;

    // The report proper, sent as the report's dump part; set before exec().
    QString reportText;

    // A client that shows the dialog while it starts goes on running in place of a restart:
    // "Restart Torvaline" then starts no new process.
    void setRestartInProcess(bool inProcess);

private slots:
    void on_sendReportBtn_clicked();
    void on_closeBtn_clicked();

private:
    void restartApplication();

    Ui::ErrorReportDialog *ui;
    bool m_restartInProcess = false;
};

// At start-up: when a crashed client left a crash record in the data folder, offers its
// report (the stack trace with names). The crash itself logged the trace and the system
// information, so nothing more is logged; whatever the answer, the start goes on (it is the
// restart). A test program's presenter, when installed, gets the trace in place of the dialog.
void offerCrashReport(const QString &dataDirectory);
