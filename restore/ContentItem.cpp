// ContentItem: selection of one content row in its directory item.

#include "ContentItem.h"

#include "DirectoryItem.h"
#include "File.h"
#include "Version.h"

ContentItem::ContentItem(Entry *entry, DirectoryItem *owner)
    : owner(owner)
{
    // Text and sort key come from the entry (RestoreItem::data).
    setEntry(entry);
    // With no entry to take them from, the row stores an empty text and sort key itself.
    if (!entry) {
        setText(QString());
        setData(QString(), Qt::UserRole);
    }
}

void ContentItem::select()
{
    if (itemEntry && owner) {
        if (itemEntry->type() == Entry::FileType) {
            const File *file = static_cast<const File *>(itemEntry);
            // The listed size stands until versions are loaded; from then on the latest version's
            // size counts.
            const qint64 size = (!file->versionsLoaded || file->versions.isEmpty())
                                    ? file->size
                                    : file->latestVersionSize();
            // Number 0 stands for the file itself, the key ContentModel::fill() looks up to check
            // its row again; older versions go in under their own number.
            owner->addSelection(file->name(), 0, size, file->date);
        } else if (itemEntry->type() == Entry::VersionType) {
            const Version *version = static_cast<const Version *>(itemEntry);
            owner->addSelection(version->name(), version->version, version->size, version->date);
        }
    }
    setData(Qt::Checked, Qt::CheckStateRole);
}

void ContentItem::deselect()
{
    // Unlike select(), this sets no check state itself.
    if (owner)
        owner->removeContent(itemEntry);
}
