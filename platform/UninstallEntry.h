// The user's uninstall entry of the client: the values of the key "Torvaline" in an INI file
// outside the data folder, $XDG_CONFIG_HOME/Torvaline/uninstall.ini. No state; one writer at
// a time (the programs' main threads).
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

namespace UninstallEntry {

using Values = QList<QPair<QString, QVariant>>;

QString filePath();
// Replaces the entry's values by these, in this order.
void write(const Values &values);
// Removes the entry with all its values.
void remove();
// One value of the entry; an invalid variant when missing.
QVariant value(const QString &name);
// The entry's DisplayName; empty when missing.
QString displayName();

} // namespace UninstallEntry
