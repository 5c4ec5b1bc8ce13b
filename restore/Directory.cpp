// Directory: folder node of the server entry tree.

#include "Directory.h"

#include "File.h"

#include <QDebug>

namespace {
const char *const kNoSuchType = "No such Entry Type: ";
}

Directory::Directory(const QString &name)
{
    setName(name);
}

Directory::~Directory()
{
    // The two typed lists own the nodes. children holds the same pointers, so deleting through it
    // as well would free each node twice.
    qDeleteAll(files);
    qDeleteAll(subdirs);
}

void Directory::addEntry(Entry *child)
{
    if (!child)
        return;
    switch (child->type()) {
    case DirectoryType:
        subdirs.append(static_cast<Directory *>(child));
        break;
    case FileType:
        files.append(static_cast<File *>(child));
        break;
    default:
        // A child of another type is neither stored nor given a parent, so it stays with the
        // caller.
        qWarning() << kNoSuchType << child->type();
        return;
    }
    children.append(child);
    child->setParent(this);
}

int Directory::type() const
{
    return DirectoryType;
}
