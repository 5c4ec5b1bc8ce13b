// MessageDialog: the window of server messages and advertisements. One instance, never shown, is
// the hub: its slots build a second MessageDialog per message or advertisement and run it modally,
// at most one at a time; while a server request of the GUI thread waits, they open once it is
// over (openWhenNoWaitRuns). GUI thread only.
#pragma once

#include "EngineTypes.h"

#include <QDialog>
#include <QString>

#include <optional>

namespace Ui {
class MessageDialog;
}

class MessageDialog : public QDialog
{
    Q_OBJECT

public:
    // The hub.
    explicit MessageDialog(QWidget *parent = nullptr);
    // A message for a server reply code.
    explicit MessageDialog(ServerReplyError code);
    // An advertisement with its HTML content.
    explicit MessageDialog(const QString &advertisementContent);
    ~MessageDialog() override;

    // How long a message stays open when left alone (tests shorten it).
    void setMessageCloseInterval(int milliseconds) { messageCloseInterval = milliseconds; }
    bool isMessageShown() const { return messageShown; }
    bool isAdvertShown() const { return advertShown; }
    Ui::MessageDialog *form() const { return ui; }

public slots:
    void showMessageDialog(ServerReplyError code);
    void showAdvertisement(const QString &advertisementContent);

signals:
    void reactionOnAdvertisement(AdvertState advertReaction);
    void forceCloseAdvertisement();

private slots:
    void on_messageLabel_linkActivated(const QString &link);
    void goToHomeSite();
    void userSeenAdvertisement(const QString &link = QString());
    void userClosedAdvertisement();

private:
    Ui::MessageDialog *ui;
    bool messageShown = false; // also while its opening waits
    bool advertShown = false;  // also while its opening waits
    std::optional<QString> waitingAdvert; // the content while its opening waits
    int messageCloseInterval = 180000;
};
