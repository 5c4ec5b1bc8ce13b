// Removal of the client for the current user. GUI thread.
#pragma once

// Removes the autostart entry, the menu entries and the uninstall entry, then ends every running client
// and deletes the data folder. detached: true returns at once, false waits for the removal to end.
void uninstallApplication(bool detached);
