// The user's autostart entry for the client: an XDG autostart desktop entry,
// $XDG_CONFIG_HOME/autostart/Torvaline.desktop. No state; callable from any thread.
#pragma once

#include <QString>

namespace Autostart {

QString entryPath();
// Writes the entry starting the executable (an absolute path); false when it cannot be written.
bool add(const QString &executable);
// Removes the entry; true also when there was none.
bool remove();
// The program the entry starts; empty when there is no readable entry.
QString program();

} // namespace Autostart
