// EntryContainer: the root of a server entry tree, path lookup and path of an entry.

#include "EntryContainer.h"

#include "Directory.h"
#include "File.h"

#include <QStringList>

namespace {
// Owns the root of an entry tree and translates between entries and slash-separated paths. The
// root's own name is not part of a path.
const char *const kRootName = "Stored Data";
}

EntryContainer::EntryContainer()
    : rootDirectory(new Directory(QString::fromLatin1(kRootName)))
{
    // The root is its own root, which is how path() recognizes it.
    rootDirectory->setRoot(rootDirectory);
}

EntryContainer::~EntryContainer()
{
    delete rootDirectory;
}

Directory *EntryContainer::root() const
{
    return rootDirectory;
}

File *EntryContainer::findFile(const QString &path) const
{
    const QStringList parts = path.split(QLatin1Char('/'));
    const Directory *current = rootDirectory;
    for (const QString &part : parts) {
        const Directory *next = nullptr;
        for (const Directory *dir : current->subdirs) {
            if (dir->name() == part) {
                next = dir;
                break;
            }
        }
        // Directories are tried before files, so a directory wins over a file of the same name. A
        // leading slash gives an empty first part, which needs a directory with an empty name to
        // match.
        if (next) {
            current = next;
            continue;
        }
        for (File *file : current->files) {
            if (file->name() == part)
                return file;
        }
        return nullptr;
    }
    return nullptr;
}

QString EntryContainer::path(const Entry *entry)
{
    if (!entry)
        return QString();
    if (entry->root() == entry)
        return QStringLiteral("/");
    QString result;
    const Entry *current = entry;
    const Entry *root = entry->root();
    while (current && current != root) {
        result.prepend(current->name());
        // A file "a.txt" in "docs" grows from "/a.txt" to "/docs/a.txt". The test avoids a doubled
        // slash when a name is empty or starts with one.
        if (!result.startsWith(QLatin1Char('/')))
            result.prepend(QLatin1Char('/'));
        current = current->parent();
    }
    return result;
}
