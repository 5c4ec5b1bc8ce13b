// RestoreDetails: result texts and the folding list of failed files.

#include "RestoreDetails.h"

#include "DownloadStateMonitor.h"
#include "ui_RestoreDetails.h"

namespace {
// The folded height also serves as the state: on_detailsButton_clicked() compares height() with
// it, so it must equal the height set by the constructor.
constexpr int kWidth = 320;
constexpr int kFolded = 135;
constexpr int kUnfolded = 295;
}

RestoreDetails::RestoreDetails(const QMap<QString, DownloadErrorRecord *> &failedFiles)
    : QDialog(nullptr)
    , ui(new Ui_RestoreDetails)
{
    ui->setupUi(this);
    setFixedSize(kWidth, kFolded);
    if (failedFiles.isEmpty()) {
        setWindowTitle(tr("Restore successful"));
        ui->messageLabel->setText(tr("Successfully restored selected files."));
        // Without failures there is nothing to unfold, so the button goes and OK is moved.
        ui->detailsButton->hide();
        ui->okButton->move(220, 100);
        return;
    }
    setWindowTitle(tr("Restore failed"));
    // One failure has its own sentence; three read "3 files failed to restore" and so on.
    if (failedFiles.size() == 1)
        ui->messageLabel->setText(
            tr("One file failed to restore. It is still selected, you can retry restoring. \n\n"
               "Click \"Details\" for more information"));
    else
        ui->messageLabel->setText(
            QString::number(failedFiles.size())
            + tr(" files failed to restore. They are still selected, you can retry restoring. "
                 "\n\nClick \"Details\" for more information"));
    // A null record still gets its file line, with an empty reason, so the list agrees with the
    // count above.
    for (auto it = failedFiles.cbegin(); it != failedFiles.cend(); ++it) {
        ui->errMsgBrowser->append(tr("File: ") + it.key() + tr("\nReason: ")
                                  + (it.value() ? it.value()->reason : QString())
                                  + QLatin1Char('\n'));
    }
}

RestoreDetails::~RestoreDetails()
{
    // Frees the form object only; the widgets are children of the dialog and go with it.
    delete ui;
}

void RestoreDetails::on_okButton_clicked()
{
    close();
}

void RestoreDetails::on_detailsButton_clicked()
{
    // The fixed height tells which state is shown, so no separate flag has to be kept in step.
    if (height() == kFolded) {
        ui->detailsButton->setText(tr("Details <<"));
        setFixedSize(kWidth, kUnfolded);
        resize(kWidth, kUnfolded);
    } else {
        ui->detailsButton->setText(tr("Details >>"));
        setFixedSize(kWidth, kFolded);
        resize(kWidth, kFolded);
    }
}
