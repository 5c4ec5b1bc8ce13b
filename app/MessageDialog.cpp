// The hub of server messages and advertisements and the windows it shows.
#include "MessageDialog.h"

#include "ServiceConfig.h"
#include "WindowLoop.h"
#include "ui_MessageDialog.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {

// Shows server messages and advertisements one at a time and reports what became of each
// advertisement. The two show slots raise their flag at once, but the window is built later, in
// the callback handed to openWhenNoWaitRuns. A message takes precedence: it withdraws a waiting
// advertisement or closes an open one, while an advertisement that arrives during either is
// answered as unseen. Whichever handler first clears advertShown decides the reaction to a shown
// advertisement.
const int kAccountInactive = 417;
const int kEmailTaken = 400;

// One paragraph: the sentence, three line breaks and the link to the web site ("%1" the home
// address, "%2" the site's host name).
const char kMessageHead[] = "<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
                            "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" font-size:12px;\">";
const char kMessageTail[] = "<br><br><br> Check <a href=\"%1\"><span style=\" text-decoration: underline; "
                            "color:black;\">%2</span></a> for more information.</span></p></body></html>";

} // namespace

// The other two constructors delegate to this one, so the form exists before they fill its label.
MessageDialog::MessageDialog(QWidget *parent) : QDialog(parent), ui(new Ui::MessageDialog)
{
    ui->setupUi(this);
}

MessageDialog::MessageDialog(ServerReplyError code) : MessageDialog(static_cast<QWidget *>(nullptr))
{
    QString sentence;
    if (code == kEmailTaken)
        sentence = QStringLiteral("Account with that email already exist. Register under another email address.");
    else if (code == kAccountInactive)
        sentence = QStringLiteral("Your account is inactive. Please activate it by clicking activation link that "
                                  "you had received in registration email from %2");
    else
        sentence = QStringLiteral("Unknown connection error has occured. Try again.");
    const QString document = QLatin1String(kMessageHead) + sentence + QLatin1String(kMessageTail);
    // Both values are filled in one pass, so a percent sign inside an address is not taken for a
    // placeholder. "%2" stands in the tail and also in the sentence for inactive accounts; both
    // places get the host name. The whole HTML document is the translation key, so any change to
    // the head or tail changes the key as well.
    ui->messageLabel->setText(
        tr(document.toUtf8().constData()).arg(ServiceConfig::webSiteHome(), ServiceConfig::webSiteHost()));

    if (code == kAccountInactive) {
        // A button with the action role neither accepts nor rejects the dialog, which is why
        // goToHomeSite closes it itself.
        QPushButton *homeButton = ui->buttonBox->addButton(ServiceConfig::serviceDomain(), QDialogButtonBox::ActionRole);
        connect(homeButton, &QPushButton::clicked, this, &MessageDialog::goToHomeSite);
    }
}

MessageDialog::MessageDialog(const QString &advertisementContent) : MessageDialog(static_cast<QWidget *>(nullptr))
{
    ui->messageLabel->setText(advertisementContent);
    setWindowTitle(tr("Announcement from Torvaline"));
}

MessageDialog::~MessageDialog()
{
    // The form object is no QObject child and needs its own delete; the widgets it points to are
    // deleted later by the dialog, their parent.
    delete ui;
}

void MessageDialog::showMessageDialog(ServerReplyError code)
{
    // Content is still here only while the opening waits. Once it is reset, the pending callback
    // finds nothing and returns.
    if (waitingAdvert) {
        // Never shown: the engine keeps it for later.
        waitingAdvert.reset();
        advertShown = false;
        emit reactionOnAdvertisement(ADVERT_UNSEEN);
    } else if (advertShown) {
        // The open window is connected to this signal. Its closing emits finished, and that
        // reports ADVERT_CLOSED.
        emit forceCloseAdvertisement();
    }
    // A second message is dropped, not queued, while one is open or waiting.
    if (messageShown)
        return;
    messageShown = true;
    openWhenNoWaitRuns(this, [this, code] {
        {
            // The inner block destroys the window before messageShown falls, so the next message
            // cannot meet the old window.
            MessageDialog message(code);
            // The window is the timer's context: if the user closes it earlier, the pending call
            // vanishes with it. The default interval of 180000 ms is three minutes.
            QTimer::singleShot(messageCloseInterval, &message, &QDialog::close);
            execBesideOtherWindows(message);
        }
        messageShown = false;
    });
}

void MessageDialog::showAdvertisement(const QString &advertisementContent)
{
    if (advertShown || messageShown) {
        emit reactionOnAdvertisement(ADVERT_UNSEEN);
        return;
    }
    advertShown = true;
    waitingAdvert = advertisementContent;
    openWhenNoWaitRuns(this, [this] {
        // A message may have put it aside meanwhile, and said so.
        if (!waitingAdvert)
            return;
        // Moving the content out marks the change from waiting to open: from here on a message
        // closes the window instead of withdrawing the content.
        MessageDialog advertisement(*std::exchange(waitingAdvert, std::nullopt));
        connect(advertisement.ui->buttonBox, &QDialogButtonBox::clicked, this,
                &MessageDialog::userClosedAdvertisement);
        // The hub only counts the click as seen; opening the address is left to the window's own
        // on_messageLabel_linkActivated, which setupUi connects by its name.
        connect(advertisement.ui->messageLabel, &QLabel::linkActivated, this,
                qOverload<const QString &>(&MessageDialog::userSeenAdvertisement));
        connect(this, &MessageDialog::forceCloseAdvertisement, &advertisement, &QDialog::close);
        // Escape and the title bar close the window without a button click, so finished is needed
        // too. After a button click both signals may arrive, and the second finds advertShown
        // already false.
        connect(&advertisement, &QDialog::finished, this, &MessageDialog::userClosedAdvertisement);
        execBesideOtherWindows(advertisement);
    });
}

void MessageDialog::on_messageLabel_linkActivated(const QString &link)
{
    // Only web addresses: the text may come from the server.
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        (void)QDesktopServices::openUrl(url);
}

void MessageDialog::goToHomeSite()
{
    on_messageLabel_linkActivated(ServiceConfig::webSiteHome());
    close();
}

void MessageDialog::userSeenAdvertisement(const QString &link)
{
    // Must fall before the window is told to close: closing runs userClosedAdvertisement at once,
    // which would otherwise report ADVERT_CLOSED ahead of ADVERT_SEEN.
    advertShown = false;
    if (!link.isEmpty())
        emit forceCloseAdvertisement();
    emit reactionOnAdvertisement(ADVERT_SEEN);
}

void MessageDialog::userClosedAdvertisement()
{
    if (!advertShown)
        return;
    advertShown = false;
    emit reactionOnAdvertisement(ADVERT_CLOSED);
}
