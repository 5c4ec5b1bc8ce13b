// Opens the addresses the client hands to QDesktopServices through the desktop, the program it
// starts (the browser, a mail program) with the descriptor limit the client was started with and
// none of its descriptors. GUI thread.
#pragma once

#include <QObject>
#include <QUrl>

class DesktopUrlOpener : public QObject
{
    Q_OBJECT

public:
    // Takes QDesktopServices::openUrl's http, https, ftp, mailto and file addresses while it
    // lives; make one, with the application object made.
    DesktopUrlOpener();
    ~DesktopUrlOpener() override;

public slots:
    void open(const QUrl &url);
};
