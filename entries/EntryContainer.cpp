// EntryContainer: the root of a server entry tree, path lookup and path of an entry.

#include "EntryContainer.h"

#include "Directory.h"
#include "File.h"

#include <QStringList>

namespace {
const char *const kRootName = "Stored Data";
}

EntryContainer::EntryContainer()
    : rootDirectory(new Directory(QString::fromLatin1(kRootName)))
{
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
    // The names from the entry up, joined once from the top down. A name gets a "/" before it
    // unless it starts with one; an empty name above another adds nothing.
    QStringList names;
    const Entry *root = entry->root();
    for (const Entry *current = entry; current && current != root; current = current->parent())
        names.append(current->name());
    QString result;
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        const QString &name = names.at(i);
        if (!name.startsWith(QLatin1Char('/')) && (i == 0 || !name.isEmpty()))
            result += QLatin1Char('/');
        result += name;
    }
    return result;
}
