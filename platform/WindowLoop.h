// How the programs' windows run their own event loops. GUI thread only.
#pragma once

class QDialog;

// Runs the dialog in its own event loop until it is answered, modal to its parent window alone
// (to no window when it has no parent): the tray icon, its menu and the other windows keep
// answering meanwhile. Returns what QDialog::exec() returns.
int execBesideOtherWindows(QDialog &dialog);
