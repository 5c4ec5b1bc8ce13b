// LocalPathMapper: where a server path or a restore-list key lies on this computer, and the
// checks that keep a restore target inside its folder. Any thread.
#pragma once

#include <QString>

namespace LocalPathMapper {

// The local form of a server path or restore key: "/" followed by it without its leading "/".
QString localPath(const QString &path);
// Whether the local form of the path names an existing file or folder.
bool exists(const QString &path);
// Whether target, once cleaned, is base itself or lies below it. Both are local paths; a target
// with "." or ".." components, a backslash or a NUL never passes.
bool staysInside(const QString &target, const QString &base);

} // namespace LocalPathMapper
