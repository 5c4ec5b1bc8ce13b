// ComputerList: the texts and roles of the restore window's computers list. Pure functions.
#pragma once

#include "StorageResults.h"

#include <QString>

namespace ComputerList {

// Item data roles that carry a listed computer's name and platform.
constexpr int NameRole = Qt::UserRole;
constexpr int PlatformRole = Qt::UserRole + 1;

// "name/platform/used size", the size as "1.5GB" or "12.0MB".
QString itemText(const ComputerInfo &computer);
// The used size text of a "usedspace" value (a decimal count of bytes; 0 when it is none).
QString usedSizeText(const QString &usedSpace);
// Whether the listed computer is this one: the stored name and this client's platform.
bool isThisComputer(const ComputerInfo &computer, const QString &storedName);

} // namespace ComputerList
