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
    // "Restart Torvaline" then starts no new process, and restartChosen() tells the caller.
    void setRestartInProcess(bool inProcess);
    // Whether one of the two buttons was pressed with "Restart Torvaline" checked.
    bool restartChosen() const;

private slots:
    void on_sendReportBtn_clicked();
    void on_closeBtn_clicked();

private:
    void restartApplication();

    Ui::ErrorReportDialog *ui;
    bool m_restartInProcess = false;
    bool m_restartChosen = false;
};

// At start-up: when a crashed client left a crash record in the data folder, offers its
// report (the stack trace with names) and logs the trace and the system information when it
// is not sent. Returns false when the user chose not to restart, so the start ends there.
// A test program's presenter, when installed, gets the trace in place of the dialog.
bool offerCrashReport(const QString &dataDirectory);
