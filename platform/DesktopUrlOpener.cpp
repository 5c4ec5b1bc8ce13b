// The desktop's opening of addresses within the started programs' descriptor limit. GUI thread.
#include "DesktopUrlOpener.h"

#include "SystemUtils.h"

#include <QDesktopServices>

namespace {

const char *const kSchemes[] = {"http", "https", "ftp", "mailto", "file"};

} // namespace

DesktopUrlOpener::DesktopUrlOpener()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

DesktopUrlOpener::~DesktopUrlOpener()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void DesktopUrlOpener::open(const QUrl &url)
{
    // The desktop's own opener, the one Qt itself chooses first, started with the limit set in
    // its own process.
    if (startProgramDetached(QStringLiteral("xdg-open"), {QString::fromLatin1(url.toEncoded())}, QString()))
        return;
    // Asked again from inside its handler, QDesktopServices goes to the desktop itself, which
    // starts its program before it returns, with every descriptor it does not close.
    closeDescriptorsOnExec();
    const StartedProgramLimit limit;
    (void)QDesktopServices::openUrl(url);
}
