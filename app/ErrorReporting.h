// The error report dialog as the start-up and the wiring reach it. GUI thread.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// Shows the error report dialog modally and returns when the user closed it.
// reportText: the text sent with the report (empty after a start-up failure).
void showErrorReport(QWidget *parent = nullptr, const QString &reportText = QString());

// Replaces the dialog (test programs record the call instead); an empty function restores it.
using ErrorReportPresenter = std::function<void(QWidget *parent, const QString &reportText)>;
void setErrorReportPresenter(const ErrorReportPresenter &presenter);
// Hands the report to the installed presenter; false when none is installed.
bool presentErrorReport(QWidget *parent, const QString &reportText);
