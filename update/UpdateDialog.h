// UpdateDialog: asks whether to install an announced client version now or to be reminded
// later. GUI thread; made, run modally and destroyed by the tray window.
#pragma once

#include <QDialog>

namespace Ui {
class UpdateDialog;
}

class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateDialog(QWidget *parent = nullptr);
    ~UpdateDialog() override;

    // The choice, read after exec(): 0 install now, a positive number of seconds to wait,
    // -1 not before the client starts again. Only the install button sets 0: a prompt ended
    // any other way (the application quitting) postpones to the next start.
    int postponeSeconds = -1;

public slots:
    // Only the two buttons end the dialog.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void on_installUpdateButton_clicked();
    void on_postponeUpdateButton_clicked();

private:
    Ui::UpdateDialog *ui;
};
