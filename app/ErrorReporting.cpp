// Stand-in until the error report dialog is built: nothing is shown.
#include "ErrorReporting.h"

void showErrorReport(QWidget *, const QString &)
{
}
