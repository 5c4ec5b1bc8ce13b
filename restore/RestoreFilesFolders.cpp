// RestoreFiles: where an entry may go and the folder that holds it, reached through open
// folder handles below the chosen folder or, back in place, below the backed-up folders. GUI
// thread.

#include "RestoreFiles.h"
#include "RestoreFiles_p.h"

#include "LocalPathMapper.h"
#include "LocalStorage.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

const char kRefused[] = "Refused restore target: ";

// The name without its last suffix, and the suffix, as the dated names of older versions split.
QPair<QString, QString> splitSuffix(const QString &name)
{
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    if (dot < 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// Whether the clean path is folder itself or lies below it.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    if (folder == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path.startsWith(folder)
           && (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
}

// The longest of folders that is the clean path or holds it, or an empty text.
QString deepestHolder(const QStringList &folders, const QString &clean)
{
    QString deepest;
    for (const QString &folder : folders) {
        if (folder.size() > deepest.size() && isAtOrBelow(clean, folder))
            deepest = folder;
    }
    return deepest;
}

} // namespace

namespace RestoreFilesHelpers {

QString parentOf(const QString &path)
{
    return path.left(int(path.lastIndexOf(QLatin1Char('/'))));
}

QString nameOf(const QString &path)
{
    return path.mid(int(path.lastIndexOf(QLatin1Char('/'))) + 1);
}

} // namespace RestoreFilesHelpers

using namespace RestoreFilesHelpers;

void RestoreFiles::readBackedUpFolders()
{
    backedUpFolders.clear();
    if (!targetFolder.isEmpty())
        return;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance()) {
        const QStringList folders = storage->getDirectories();
        for (const QString &folder : folders) {
            const QString clean = QDir::cleanPath(folder);
            if (QDir::isAbsolutePath(clean) && !backedUpFolders.contains(clean))
                backedUpFolders.append(clean);
        }
    }
}

QString RestoreFiles::refusal(const QString &local) const
{
    const QString base = targetFolder.isEmpty() ? QStringLiteral("/") : targetFolder;
    bool inside = LocalPathMapper::staysInside(local, base);
    if (inside && targetFolder.isEmpty()) {
        const QString clean = QDir::cleanPath(local);
        const QString original = LocalPathMapper::localPath(current.serverPath);
        if (current.type == 1 && current.version != 0) {
            // An older version lands beside the original, under its dated name.
            const QPair<QString, QString> name = splitSuffix(nameOf(original));
            const QString own = nameOf(clean);
            inside = parentOf(clean) == parentOf(original)
                     && LocalPathMapper::staysInside(original, base)
                     && own.startsWith(name.first + QLatin1Char('('))
                     && own.endsWith(QStringLiteral(").") + name.second)
                     && own.size() >= name.first.size() + name.second.size() + 3;
        } else {
            inside = clean == original;
        }
    }
    if (!inside)
        return QString::fromLatin1(kRefused) + current.targetPath;
    return QString();
}

bool RestoreFiles::onTrustedWay(const QString &clean) const
{
    if (!targetFolder.isEmpty())
        return false;
    const QString holder = deepestHolder(backedUpFolders, clean);
    return holder.isEmpty() || leadsToBackedUpFolder(clean);
}

RestoreFiles::Place RestoreFiles::placeOf(const QString &local, bool create,
                                          FolderHandles::Failure *failure)
{
    Place place;
    const QString clean = QDir::cleanPath(local);
    const QString parent = clean.count(QLatin1Char('/')) > 1 ? parentOf(clean) : QStringLiteral("/");
    QString base;
    const FolderHandles::Handle *start = nullptr;
    if (!targetFolder.isEmpty()) {
        base = targetFolder;
        start = chosenHandle(failure);
        if (!start)
            return place;
        if (clean == base) {
            // The chosen folder itself: nothing of the list goes in its place.
            place.folder = FolderHandles::duplicate(*start);
            return place;
        }
    } else {
        // Below the deepest backed-up folder that holds the target nothing is followed; the way
        // to it, and the way of a target none holds, are reached as the user set them up.
        base = onTrustedWay(clean) ? parent : deepestHolder(backedUpFolders, clean);
        QString reachedPath;
        start = reachFolder(base, create, failure, &reachedPath);
        if (!start)
            return place;
        if (reachedPath != base) {
            place.name = nameOf(clean);
            place.folder = FolderHandles::duplicate(*start);
            const int end = int(base.indexOf(QLatin1Char('/'), reachedPath.size() + 1));
            place.missing = end < 0 ? base : base.left(end);
            return place;
        }
    }
    place.name = nameOf(clean);
    const QStringList components = parent.mid(base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int reached = 0;
    place.folder = FolderHandles::walk(*start, base, components, create, failure, &reached);
    if (!failure->failed() && reached < components.size()) {
        QString missing = base;
        for (int i = 0; i <= reached; ++i)
            missing += (missing.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + components.at(i);
        place.missing = missing;
    }
    return place;
}

const FolderHandles::Handle *RestoreFiles::reachFolder(const QString &path, bool create,
                                                       FolderHandles::Failure *failure,
                                                       QString *reachedPath)
{
    // The ways come in the list's order: a folder left behind is not needed again.
    while (!openFolders.empty() && !isAtOrBelow(path, openFolders.back().first))
        openFolders.pop_back();
    if (!openFolders.empty() && openFolders.back().first == path) {
        *reachedPath = path;
        return &openFolders.back().second;
    }
    if (openFolders.empty()) {
        FolderHandles::Handle root = FolderHandles::openRoot();
        if (!root.isOpen()) {
            failure->error = errno;
            failure->reason = QString::fromLatin1(kCreatePath) + path;
            return nullptr;
        }
        keepOpen(QStringLiteral("/"), std::move(root));
        if (path == QLatin1String("/")) {
            *reachedPath = path;
            return &openFolders.back().second;
        }
    }
    QString at = openFolders.back().first;
    QStringList components =
        path.mid(at == QLatin1String("/") ? 0 : at.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The folder above is kept too: the next way beside this one starts there.
    const QStringList last{components.takeLast()};
    for (const QStringList &step : {components, last}) {
        if (step.isEmpty())
            continue;
        int reached = 0;
        FolderHandles::Handle next = FolderHandles::walk(openFolders.back().second, at, step, create,
                                                         failure, &reached, FolderHandles::Links::Trusted);
        if (failure->failed())
            return nullptr;
        if (reached == 0) {
            *reachedPath = at;
            return &openFolders.back().second;
        }
        for (int i = 0; i < reached; ++i)
            at += (at.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + step.at(i);
        const FolderHandles::Handle *kept = keepOpen(at, std::move(next));
        if (reached < step.size()) {
            *reachedPath = at;
            return kept;
        }
    }
    *reachedPath = path;
    return &openFolders.back().second;
}

const FolderHandles::Handle *RestoreFiles::keepOpen(const QString &path, FolderHandles::Handle handle)
{
    constexpr size_t kMaxOpenFolders = 8;
    openFolders.emplace_back(path, std::move(handle));
    // The outermost and the newest stay, and so does a backed-up folder entries are still to
    // come into: reached again by its path, it could be a link by now. What goes is the
    // outermost of the others.
    while (openFolders.size() > kMaxOpenFolders) {
        const auto dropped = std::find_if(openFolders.begin() + 1, openFolders.end() - 1,
                                          [this](const auto &open) { return !stillToFill(open.first); });
        if (dropped == openFolders.end() - 1)
            break;
        openFolders.erase(dropped);
    }
    return &openFolders.back().second;
}

bool RestoreFiles::stillToFill(const QString &folder) const
{
    if (!backedUpFolders.contains(folder))
        return false;
    for (const RestoreFileRecord &record : items) {
        if (isAtOrBelow(QDir::cleanPath(localOf(record)), folder))
            return true;
    }
    return false;
}

const FolderHandles::Handle *RestoreFiles::chosenHandle(FolderHandles::Failure *failure)
{
    if (chosenFolder.isOpen())
        return &chosenFolder;
    // A chosen folder that is gone is made again, as the user named it.
    if (!QFileInfo(targetFolder).isDir() && !QDir().mkpath(targetFolder)) {
        failure->reason = QString::fromLatin1(kCreatePath) + targetFolder;
        return nullptr;
    }
    chosenFolder = FolderHandles::openBase(targetFolder, failure);
    return chosenFolder.isOpen() ? &chosenFolder : nullptr;
}

bool RestoreFiles::leadsToBackedUpFolder(const QString &local) const
{
    if (!targetFolder.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(local);
    for (const QString &folder : backedUpFolders) {
        if (isAtOrBelow(folder, clean))
            return true;
    }
    return false;
}
