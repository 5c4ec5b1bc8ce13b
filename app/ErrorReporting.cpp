// The error report entry point: the dialog, or a test program's presenter. GUI thread.
#include "ErrorReporting.h"

#include "ErrorReportDialog.h"

namespace {
ErrorReportPresenter g_presenter;
} // namespace

bool presentErrorReport(QWidget *parent, const QString &reportText)
{
    if (!g_presenter)
        return false;
    g_presenter(parent, reportText);
    return true;
}

void showErrorReport(QWidget *parent, const QString &reportText)
{
    if (presentErrorReport(parent, reportText))
        return;
    ErrorReportDialog dialog(parent);
    dialog.reportText = reportText;
    dialog.exec();
}

void setErrorReportPresenter(const ErrorReportPresenter &presenter)
{
    g_presenter = presenter;
}
