// FolderHandles: openat/mkdirat/renameat walks that never follow a symbolic link.

#include "FolderHandles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace FolderHandles {

namespace {

// The reason prefixes from here to kMove are joined directly to a path by fail(), so they end in a
// colon and a space. kSymlink also serves linkRefusal(), which keeps both refusals worded alike.
const char kSymlink[] = "Refused restore target behind a symbolic link: ";
const char kNotFolder[] = "Could not create path, not a folder: ";
const char kCreatePath[] = "Could not create path: ";
const char kOpenPath[] = "Could not open path: ";
const char kNoTempFile[] = "Unable to create temporary file: ";
const char kMove[] = "Unable to move from temporary to original path: ";
// isTemporaryName() recognises files by this prefix, so after a change of it
// removeStaleTemporaries() passes over files made under the former one.
const char kTempPrefix[] = ".torvaline-restore-";
// Links followed on one way at most, as the kernel allows.
constexpr int kMaxLinks = 40;

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// For texts shown to the user; the steps themselves go by handle. Base "/" with parts a, b and
// count 1 gives "/a", base "/data" with count 2 gives "/data/a/b". count must not exceed the
// number of parts.
QString joined(const QString &base, const QStringList &parts, int count)
{
    QString path = base;
    for (int i = 0; i < count; ++i) {
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += parts.at(i);
    }
    return path;
}

int openFolderAt(int parent, const QByteArray &name)
{
    // O_NOFOLLOW covers just the last component of a path, so name has to be a single component.
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A second descriptor of fd, closed on exec as every descriptor here: a plain dup() would not
// be, and a program started meanwhile would hold the folder open.
int duplicateFd(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int openRootFd()
{
    return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Compares with the effective user, the identity under which the process creates and opens files.
bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// The folder that name in parent leads to, through links of trusted owners only. The link is
// held open while its owner and its text are read, so both come from the same link.
Handle stepTrusted(int parent, const QByteArray &name, int *links)
{
    // A plain folder needs no link checks, and its owner is not looked at.
    Handle next(openFolderAt(parent, name));
    if (next.isOpen())
        return next;
    // O_PATH together with O_NOFOLLOW opens the link itself, which a plain open would refuse. The
    // fstat and the readlinkat with an empty name below then act on this descriptor.
    Handle link(::openat(parent, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The counter stands last in the condition, so it rises just for links that passed the other
    // checks. It is shared by the nested calls: two links that lead to each other end in a closed
    // handle at the 41st step.
    if (!link.isOpen() || ::fstat(link.fd(), &info) != 0 || !S_ISLNK(info.st_mode)
        || !trustedOwner(info.st_uid) || ++*links > kMaxLinks)
        return Handle();
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link.fd(), "", target.data(), size_t(target.size()));
    // readlinkat cuts a long text without an error, so a length that fills the whole buffer may be
    // incomplete and is refused.
    if (length <= 0 || length >= target.size())
        return Handle();
    target.truncate(qsizetype(length));
    // An absolute target starts at the root, a relative one at the folder that holds the link. For
    // "../x" the ".." is opened like any other name.
    Handle at(target.startsWith('/') ? openRootFd() : duplicateFd(parent));
    // Empty parts come from leading or doubled slashes. A part may itself be a link, hence the
    // recursion; the handle of one step is closed once the next one is open.
    for (const QByteArray &part : target.split('/')) {
        if (!at.isOpen())
            break;
        if (!part.isEmpty() && part != ".")
            at = stepTrusted(at.fd(), part, links);
    }
    return at;
}

// The folder at the first count components below parent in one call, the kernel refusing
// every symbolic link and every way out of parent, as the walk below does one component at a
// time; -1 when that fails or the kernel cannot (the walk then finds out why). A way of many
// folders is then walked in the kernel's cache, not with an open and a close per folder.
int openFolderBelow(int parent, const QStringList &components, qsizetype count)
{
    // The names are checked before they are joined: a component holding "/" or ".." would
    // otherwise turn into other steps than the list shows.
    QByteArray way;
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray name = encoded(components.at(i));
        if (name.isEmpty() || name == "." || name == ".." || name.contains('\0') || name.contains('/'))
            return -1;
        if (!way.isEmpty())
            way += '/';
        way += name;
    }
    // Zeroed first because openat2 rejects a call whose unused fields are not zero, such as a mode
    // without O_CREAT.
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, parent, way.constData(), &how, sizeof how));
}

void fail(Failure *failure, const char *prefix, const QString &path, int error)
{
    if (!failure)
        return;
    failure->error = error;
    failure->reason = QString::fromLatin1(prefix) + path;
    // ELOOP gets no errno text because the prefix for links already says it. A refused mkdir of
    // /data/a reads "Could not create path: /data/a (Permission denied)" in an English locale.
    if (error != 0 && error != ELOOP)
        failure->reason += QStringLiteral(" (") + errorText(error) + QLatin1Char(')');
}

// Empties the folder depth first and leaves the folder itself to the caller. A failure does not
// stop the rest: as much as possible goes, and the result is then false.
bool removeBelow(int folder)
{
    // closedir() closes the descriptor it was given, so the listing runs on a copy and the
    // caller's stays open for the unlinkat calls.
    const int copy = duplicateFd(folder);
    if (copy < 0)
        return false;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool ok = true;
    // The names are gathered before anything is removed, since removing entries during readdir may
    // upset the listing. It also frees the copy before the recursion goes deeper.
    QList<QByteArray> names;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(names)) {
        struct stat info {};
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        // The stat did not follow links, so a link to a folder takes the other branch and is
        // unlinked itself, leaving its target alone.
        if (S_ISDIR(info.st_mode)) {
            Handle child(openFolderAt(folder, name));
            if (!child.isOpen() || !removeBelow(child.fd())
                || ::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(folder, name.constData(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

} // namespace

Handle::~Handle()
{
    reset();
}

Handle::Handle(Handle &&other) noexcept
    : descriptor(other.descriptor)
{
    // The source gives up the descriptor, or both destructors would close it.
    other.descriptor = -1;
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    // Moving a handle onto itself would close the descriptor and lose it.
    if (this != &other) {
        reset(other.descriptor);
        other.descriptor = -1;
    }
    return *this;
}

// Closes the held descriptor and takes over fd. Passing the descriptor already held would leave
// the handle with a closed number.
void Handle::reset(int fd)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = fd;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Handle openBase(const QString &path, Failure *failure)
{
    // No O_NOFOLLOW here, unlike the steps below the base.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(failure, kOpenPath, path, errno);
    return Handle(fd);
}

Handle openRoot()
{
    return Handle(openRootFd());
}

Handle duplicate(const Handle &handle)
{
    // A closed handle gives a closed one again, with errno set, which walk() reports.
    return Handle(duplicateFd(handle.fd()));
}

// Tries the whole way in one kernel call, then its parent, and goes component by component from
// the deepest folder reached. *reached is written on success or at a missing component without
// create; on a failure it keeps its value.
Handle walk(const Handle &base, const QString &basePath, const QStringList &components,
            bool create, Failure *failure, int *reached, Links links)
{
    int first = 0;
    Handle current;
    if (!components.isEmpty()) {
        Handle whole(openFolderBelow(base.fd(), components, components.size()));
        if (whole.isOpen()) {
            if (reached)
                *reached = int(components.size());
            return whole;
        }
        // The way to a folder still to be made: its parent at once, then the last step below.
        if (errno == ENOENT && components.size() > 1) {
            // With a and b present and c missing in a/b/c, this opens a/b and first becomes 2, so
            // the loop handles c alone. If b is missing too, the loop starts again at the base.
            current.reset(openFolderBelow(base.fd(), components, components.size() - 1));
            if (current.isOpen())
                first = int(components.size()) - 1;
        }
    }
    if (!current.isOpen())
        current = duplicate(base);
    if (!current.isOpen()) {
        fail(failure, kOpenPath, basePath, errno);
        return Handle();
    }
    // Below a folder the walk made, nothing is followed.
    bool follow = links == Links::Trusted;
    int linksFollowed = 0;
    for (int i = first; i < components.size(); ++i) {
        const QByteArray name = encoded(components.at(i));
        int fd = openFolderAt(current.fd(), name);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means that something else made the entry since the open failed. It is
            // accepted here, and the open below decides whether it is a folder.
            if (::mkdirat(current.fd(), name.constData(), 0777) != 0 && errno != EEXIST) {
                fail(failure, kCreatePath, joined(basePath, components, i + 1), errno);
                return Handle();
            }
            follow = false;
            fd = openFolderAt(current.fd(), name);
        }
        if (fd < 0) {
            // errno is saved before the fstatat below can overwrite it.
            const int error = errno;
            // Without create a missing component is a result, not a failure: the caller gets the
            // deepest existing folder, and i is the number of components above the gap.
            if (error == ENOENT && !create) {
                if (reached)
                    *reached = i;
                return current;
            }
            struct stat info {};
            // The entry is looked at again because errno alone does not tell: opening a link with
            // O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, just as a plain file does.
            const bool isLink = ::fstatat(current.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                                && S_ISLNK(info.st_mode);
            if (isLink && follow) {
                Handle next = stepTrusted(current.fd(), name, &linksFollowed);
                if (next.isOpen()) {
                    current = std::move(next);
                    continue;
                }
            }
            if (isLink || error == ELOOP)
                fail(failure, kSymlink, joined(basePath, components, i + 1), ELOOP);
            else if (error == ENOTDIR)
                fail(failure, kNotFolder, joined(basePath, components, i + 1), error);
            else
                fail(failure, kOpenPath, joined(basePath, components, i + 1), error);
            return Handle();
        }
        // The old folder is closed only now, after the next one was opened relative to it.
        current.reset(fd);
    }
    if (reached)
        *reached = int(components.size());
    return current;
}

// Returns 0 for any failed stat, not just for a missing entry. A caller that must tell them apart
// passes error and compares it with ENOENT.
int entryKind(const Handle &folder, const QString &name, int *error)
{
    struct stat info {};
    if (::fstatat(folder.fd(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (error)
            *error = errno;
        return 0;
    }
    if (error)
        *error = 0;
    return S_ISDIR(info.st_mode) ? 1 : 2;
}

bool isLink(const Handle &folder, const QString &name)
{
    struct stat info {};
    return ::fstatat(folder.fd(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISLNK(info.st_mode);
}

bool isLinkToFolder(const Handle &folder, const QString &name)
{
    const QByteArray bytes = encoded(name);
    struct stat info {};
    if (::fstatat(folder.fd(), bytes.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISLNK(info.st_mode))
        return false;
    // The second stat follows the link, so a dangling link or one to a file gives false.
    return ::fstatat(folder.fd(), bytes.constData(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

QString linkRefusal(const QString &path)
{
    return QString::fromLatin1(kSymlink) + path;
}

bool removeEntry(const Handle &folder, const QString &name)
{
    const QByteArray bytes = encoded(name);
    struct stat info {};
    // An entry that is already gone counts as removed; other stat errors count as failures.
    if (::fstatat(folder.fd(), bytes.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(folder.fd(), bytes.constData(), 0) == 0;
    // The folder is emptied through its own handle and then removed by name from its parent, as
    // rmdir takes empty folders only.
    Handle child(openFolderAt(folder.fd(), bytes));
    return child.isOpen() && removeBelow(child.fd())
           && ::unlinkat(folder.fd(), bytes.constData(), AT_REMOVEDIR) == 0;
}

// Returns an open descriptor that the caller must close, or -1 with the reason in failure. *name
// is set on success only.
int createTemporary(const Handle &folder, QString *name, Failure *failure)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The random number is written as 16 lowercase hex digits padded with zeros, the form
        // isTemporaryName() expects: 255 becomes 00000000000000ff.
        const QString candidate = QString::fromLatin1(kTempPrefix)
                                  + QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(),
                                                             16, 16, QLatin1Char('0'));
        // O_EXCL makes the call fail on any existing entry, a link included, so no file of someone
        // else is opened or cut.
        const int fd = ::openat(folder.fd(), encoded(candidate).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Private until complete, whatever the umask left out or in.
            if (::fchmod(fd, 0600) != 0) {
                // Saved first, because the unlink and the close may change errno.
                const int error = errno;
                ::unlinkat(folder.fd(), encoded(candidate).constData(), 0);
                ::close(fd);
                fail(failure, kNoTempFile, candidate, error);
                return -1;
            }
            *name = candidate;
            return fd;
        }
        // Only a name already in use is worth another attempt; a full disk or a missing right
        // would fail again.
        if (errno != EEXIST) {
            fail(failure, kNoTempFile, candidate, errno);
            return -1;
        }
    }
    fail(failure, kNoTempFile, QString(), EEXIST);
    return -1;
}

bool isTemporaryName(const QString &name)
{
    // Compiled once and kept. The prefix test below spares ordinary names the regular expression.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QString::fromLatin1(kTempPrefix)) + QStringLiteral("[0-9a-f]{16}")));
    return name.startsWith(QLatin1String(kTempPrefix)) && form.match(name).hasMatch();
}

int removeStaleTemporaries(const Handle &folder, const QString &keep)
{
    const int copy = duplicateFd(folder.fd());
    if (copy < 0)
        return 0;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return 0;
    }
    // The raw bytes are kept beside the decoded test, so the unlink names exactly the entry that
    // was read.
    QList<QByteArray> names;
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != keep && isTemporaryName(name))
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    int removed = 0;
    for (const QByteArray &name : std::as_const(names)) {
        struct stat info {};
        if (::fstatat(folder.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && ::unlinkat(folder.fd(), name.constData(), 0) == 0)
            ++removed;
    }
    return removed;
}

bool regularFile(const Handle &folder, const QString &name, uint *owner, uint *group, int *mode)
{
    // On false the three outputs keep their former values.
    struct stat info {};
    if (::fstatat(folder.fd(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(info.st_mode))
        return false;
    *owner = uint(info.st_uid);
    *group = uint(info.st_gid);
    *mode = int(info.st_mode & 07777);
    return true;
}

bool mayBePlanted(const Handle &folder, uint owner)
{
    struct stat info {};
    // When the folder cannot be examined, the cautious answer is given.
    if (::fstat(folder.fd(), &info) != 0)
        return true;
    // Anyone may put a file in a folder all may write; in a group-shared one only a sticky bit
    // says that its members are not meant to replace each other's files.
    const bool othersMayWrite = (info.st_mode & S_IWOTH)
                                || ((info.st_mode & S_ISVTX) && (info.st_mode & S_IWGRP));
    // In a folder of root with mode 1777, a file of user 1000 gives true and a file of root gives
    // false. With mode 0775 the result is false for every owner.
    return othersMayWrite && owner != 0 && uid_t(owner) != info.st_uid;
}

QPair<quint64, quint64> identity(const Handle &folder)
{
    struct stat info {};
    if (::fstat(folder.fd(), &info) != 0)
        return {0, 0};
    return {quint64(info.st_dev), quint64(info.st_ino)};
}

bool moveOver(const Handle &from, const QString &fromName, const Handle &to,
              const QString &toName, Failure *failure, const QString &shownPath)
{
    // renameat works within one file system; across two it fails and the reason is reported. A
    // link at the target name is replaced itself, not followed.
    if (::renameat(from.fd(), encoded(fromName).constData(), to.fd(),
                   encoded(toName).constData()) == 0)
        return true;
    fail(failure, kMove, shownPath, errno);
    return false;
}

bool removeFile(const Handle &folder, const QString &name)
{
    return ::unlinkat(folder.fd(), encoded(name).constData(), 0) == 0;
}

} // namespace FolderHandles
