// The update prompt. GUI thread.

#include "UpdateDialog.h"

#include "ui_UpdateDialog.h"

#include <QKeyEvent>

UpdateDialog::UpdateDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint), ui(new Ui::UpdateDialog)
{
    // The images live in this static library.
    Q_INIT_RESOURCE(update);
    ui->setupUi(this);
    // Period names are not translated.
    ui->updateTimeSelectionBox->addItem(QStringLiteral("10 minutes"), 600);
    ui->updateTimeSelectionBox->addItem(QStringLiteral("2 hours"), 7200);
    ui->updateTimeSelectionBox->addItem(QStringLiteral("4 hours"), 14400);
    ui->updateTimeSelectionBox->addItem(QStringLiteral("on next computer start"), -1);
}

UpdateDialog::~UpdateDialog()
{
    delete ui;
}

void UpdateDialog::reject()
{
}

void UpdateDialog::keyPressEvent(QKeyEvent *event)
{
    // Keypad Enter presses the default button; every other key, Escape and Return included,
    // is ignored.
    if (event->key() == Qt::Key_Enter)
        QDialog::keyPressEvent(event);
    else
        event->ignore();
}

void UpdateDialog::on_installUpdateButton_clicked()
{
    postponeSeconds = 0;
    accept();
}

void UpdateDialog::on_postponeUpdateButton_clicked()
{
    postponeSeconds = ui->updateTimeSelectionBox->currentData().toInt();
    accept();
}
