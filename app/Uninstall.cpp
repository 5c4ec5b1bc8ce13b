// Stand-in until the removal itself is built: removes nothing.
#include "Uninstall.h"

void uninstallApplication(bool)
{
}
