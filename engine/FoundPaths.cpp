// FoundPaths: front-coded path list.

#include "FoundPaths.h"

namespace {

// The high half goes first, as readLength() expects; a length of 70000 is stored as the units 1
// and 4464.
void appendLength(QString &text, qsizetype length)
{
    const auto value = quint32(length);
    text += QChar(char16_t(value >> 16));
    text += QChar(char16_t(value & 0xffff));
}

qsizetype readLength(const QString &text, qsizetype at)
{
    return qsizetype((quint32(text.at(at).unicode()) << 16) | text.at(at + 1).unicode());
}

} // namespace

void FoundPaths::append(const QString &path)
{
    qsizetype shared = 0;
    const qsizetype limit = qMin(path.size(), last.size());
    // The first path meets an empty last and shares 0; after "/a/bc", "/a/bd" shares 4 and stores
    // only "d".
    while (shared < limit && path.at(shared) == last.at(shared))
        ++shared;
    appendLength(text, shared);
    appendLength(text, path.size() - shared);
    text += QStringView(path).mid(shared);
    last = path;
    ++count;
}

void FoundPaths::forEach(const std::function<void(const QString &)> &visit) const
{
    QString path;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype shared = readLength(text, at);
        const qsizetype rest = readLength(text, at + 2);
        at += 4;
        // Still holds the previous path, whose first shared characters begin this one, so entries
        // can only be decoded in order from the front.
        path.truncate(shared);
        path += QStringView(text).mid(at, rest);
        at += rest;
        visit(path);
    }
}
