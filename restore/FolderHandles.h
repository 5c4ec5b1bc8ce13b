// FolderHandles: reaching, creating and writing into restore folders through open folder
// handles. Every component is opened with O_NOFOLLOW, so a symbolic link on the way is refused,
// or followed only where the walk trusts its owner, whatever changes between two steps. Linux.
#pragma once

#include <QPair>
#include <QString>
#include <QStringList>

namespace FolderHandles {

// An open file descriptor, closed with the object.
class Handle
{
public:
    Handle() = default;
    explicit Handle(int fd) : descriptor(fd) {}
    ~Handle();
    Handle(Handle &&other) noexcept;
    Handle &operator=(Handle &&other) noexcept;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    int fd() const { return descriptor; }
    bool isOpen() const { return descriptor >= 0; }
    void reset(int fd = -1);

private:
    int descriptor = -1;
};

// Why a step failed, for the list of failed files; empty on success.
struct Failure
{
    QString reason;
    int error = 0; // errno of the failing call
    bool failed() const { return !reason.isEmpty(); }
};

// Opens the chosen folder itself; a link in its own path is taken as the user's choice.
Handle openBase(const QString &path, Failure *failure);

// The file system's root folder.
Handle openRoot();

// A second handle of the same open folder, closed on exec like every handle here.
Handle duplicate(const Handle &handle);

// How a walk treats a symbolic link on its way.
enum class Links {
    Refused, // every link is refused
    Trusted, // links that root or the user own are followed, as the kernel's protected-symlink
             // rule trusts them, until the walk makes a folder; any other link is refused
};

// Walks the components (relative to base) one folder handle at a time. A component that is a
// symbolic link not followed, or anything but a folder, fails with its path (shown relative to
// basePath). With create, missing folders are made (0777 less the umask); without it the walk
// stops at the first missing component. *reached counts the components opened.
Handle walk(const Handle &base, const QString &basePath, const QStringList &components,
            bool create, Failure *failure, int *reached = nullptr, Links links = Links::Refused);

// Kind of the entry name in folder, without following a link: 0 none, 1 folder, 2 other.
int entryKind(const Handle &folder, const QString &name, int *error = nullptr);

// Whether name in folder is a symbolic link.
bool isLink(const Handle &folder, const QString &name);

// Whether name in folder is a symbolic link that leads to a folder.
bool isLinkToFolder(const Handle &folder, const QString &name);

// The reason a target with a symbolic link on its way is refused.
QString linkRefusal(const QString &path);

// Removes the entry name in folder: a folder with everything below it, links as links.
bool removeEntry(const Handle &folder, const QString &name);

// Makes a new file with a unique hidden name in folder, mode 0600 whatever the umask.
int createTemporary(const Handle &folder, QString *name, Failure *failure);

// Whether name has the form createTemporary gives its files.
bool isTemporaryName(const QString &name);

// Removes the regular files of the user in folder whose names createTemporary could have
// given, all but keep; links, folders and other users' files of such names stay. Gives the
// number removed.
int removeStaleTemporaries(const Handle &folder, const QString &keep);

// The owner, group and permission bits (of 07777) of the regular file name in folder; false
// when no regular file stands there (nothing, a folder, a link).
bool regularFile(const Handle &folder, const QString &name, uint *owner, uint *group, int *mode);

// Whether a file of owner in folder may have been put there by that owner against the folder
// owner's will: all may write in the folder, or it is sticky and a group may write in it, and
// owner is neither root nor the folder's owner.
bool mayBePlanted(const Handle &folder, uint owner);

// Device and inode of the open folder, or a pair of zeros.
QPair<quint64, quint64> identity(const Handle &folder);

// Moves from/fromName to to/toName; an existing file there is replaced in one step.
bool moveOver(const Handle &from, const QString &fromName, const Handle &to,
              const QString &toName, Failure *failure, const QString &shownPath);

bool removeFile(const Handle &folder, const QString &name);

// The text of an errno value.
QString errorText(int error);

} // namespace FolderHandles
