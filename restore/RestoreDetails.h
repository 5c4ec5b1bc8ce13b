// RestoreDetails: the result box of a restore: success, or how many files failed with a list
// of their reasons that folds out on demand. GUI thread.
#pragma once

#include <QDialog>
#include <QMap>

struct DownloadErrorRecord;
class Ui_RestoreDetails;

class RestoreDetails : public QDialog
{
    Q_OBJECT

public:
    // Reads the reasons during construction only; the records need not outlive it.
    explicit RestoreDetails(const QMap<QString, DownloadErrorRecord *> &failedFiles);
    ~RestoreDetails() override;

    Ui_RestoreDetails *form() const { return ui; }

public slots:
    void on_okButton_clicked();
    void on_detailsButton_clicked();

private:
    Ui_RestoreDetails *ui;
};
