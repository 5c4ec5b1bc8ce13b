// The error report entry point. Until the dialog itself exists nothing is shown.
#include "ErrorReporting.h"

namespace {
ErrorReportPresenter g_presenter;
} // namespace

void showErrorReport(QWidget *parent, const QString &reportText)
{
    if (g_presenter) {
        g_presenter(parent, reportText);
        return;
    }
}

void setErrorReportPresenter(const ErrorReportPresenter &presenter)
{
    g_presenter = presenter;
}
