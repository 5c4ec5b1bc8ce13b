// Shell links and the Start-menu folder. On Linux a link is a freedesktop desktop entry
// (Type=Application) and a web link one of Type=Link; the Start-menu programs folder is the
// user's applications folder. No state; callable from any thread.
#pragma once

#include <QString>

// Writes one link at linkPath that starts target with the arguments (a command-line text,
// split as a shell would). Description, working directory and icon are set only when not
// empty; the show command and the icon index have no Linux form. Nothing is written, and
// "CreateShellLink failed" is logged, when target or link path is empty, another text is
// null, a number is negative or the file cannot be written; a written link replaces any
// file at the path.
void CreateShellLink(const QString &target, const QString &arguments, const QString &linkPath,
                     const QString &description, int showCommand, const QString &workingDirectory,
                     const QString &iconPath, int iconIndex);

// Writes a link to a web address; false when the file cannot be written.
bool CreateWebLink(const QString &url, const QString &linkPath, const QString &name);

// The user's Start-menu programs folder ($XDG_DATA_HOME/applications); not created here.
QString startMenuProgramsFolder();

// The file name of a link called name ("Torvaline" -> "Torvaline.desktop").
QString shellLinkFileName(const QString &name);
