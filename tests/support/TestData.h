// Test content that several subsystems' tests share: one generator of file and key bytes, and
// the SHA-1 the client names blocks by. Any thread.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

// The SHA-1 of the data as 40 lower-case hex digits, as the client names blocks.
inline QString sha1Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Bytes of the given size that look random: the same for the same seed in every run, different
// for different seeds.
inline QByteArray pattern(qsizetype size, quint32 seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

// Bytes different in every run.
inline QByteArray randomBytes(int size)
{
    return pattern(size, QRandomGenerator::global()->generate());
}

// The name stem of a file in a real listing of a large folder.
inline const QByteArray kPictureStem = "Holiday at the lake, summer 2019 - picture ";

// A "files" listing as the development server writes it: file i named the stem, i in six digits
// and ".jpg"; with the default stem, entries of 126 bytes (a name of 53 characters), as in a real
// listing of a large folder.
inline QByteArray filesListing(int entries, const QByteArray &stem = kPictureStem)
{
    QByteArray listing;
    listing.reserve(qsizetype(entries) * (stem.size() + 84) + 2);
    listing += '[';
    for (int i = 0; i < entries; ++i) {
        if (i > 0)
            listing += ',';
        listing += R"({"date":1700000000,"has_history":)" + QByteArray(i % 7 == 0 ? "1" : "0")
                   + R"(,"name":")" + stem + QByteArray::number(i).rightJustified(6, '0')
                   + R"(.jpg","size":)" + QByteArray::number(1000000 + i) + R"(,"version":)"
                   + QByteArray::number(1 + i % 3) + '}';
    }
    listing += ']';
    return listing;
}

// A "versions" listing as the development server writes it, versions 1 to `entries`.
inline QByteArray versionsListing(int entries)
{
    QByteArray listing;
    listing.reserve(qsizetype(entries) * 48 + 2);
    listing += '[';
    for (int i = 1; i <= entries; ++i) {
        if (i > 1)
            listing += ',';
        listing += R"({"date":)" + QByteArray::number(1600000000 + i) + R"(,"size":)"
                   + QByteArray::number(1000000 + i) + R"(,"version":)" + QByteArray::number(i)
                   + '}';
    }
    listing += ']';
    return listing;
}

// A "directories" listing as the development server nests it: chains of folders `levels` deep
// side by side, `folders` folders in all, each chain's top named "folder" and its number, the
// folders below it "s".
inline QByteArray nestedFolders(int folders, int levels)
{
    QByteArray listing = "[";
    for (int chain = 0; chain < folders / levels; ++chain) {
        if (chain > 0)
            listing += ',';
        for (int level = 0; level < levels; ++level)
            listing += R"({"excluded":0,"name":")"
                       + (level == 0 ? "folder" + QByteArray::number(chain) : QByteArray("s"))
                       + R"(","subdirs":[)";
        for (int level = 0; level < levels; ++level)
            listing += "]}";
    }
    listing += ']';
    return listing;
}

// A "directories" listing of `entries` folders side by side, every key of a listed folder given.
inline QByteArray foldersListing(int entries)
{
    QByteArray listing;
    listing.reserve(qsizetype(entries) * 48 + 2);
    listing += '[';
    for (int i = 0; i < entries; ++i) {
        if (i > 0)
            listing += ',';
        listing += R"({"name":"folder)" + QByteArray::number(i).rightJustified(6, '0')
                   + R"(","excluded":0,"subdirs":[]})";
    }
    listing += ']';
    return listing;
}

// A listing of `entries` objects of one member, a distinct "name" of width characters each.
inline QByteArray namesListing(int entries, int width = 4)
{
    QByteArray listing;
    listing.reserve(qsizetype(entries) * (width + 12) + 2);
    listing += '[';
    for (int i = 0; i < entries; ++i) {
        if (i > 0)
            listing += ',';
        listing += R"({"name":")" + QByteArray::number(i, 36).rightJustified(width, '0') + R"("})";
    }
    listing += ']';
    return listing;
}

// A JSON list of item, `items` times.
inline QByteArray repeatedList(const QByteArray &item, qsizetype items)
{
    QByteArray list;
    list.reserve(items * (item.size() + 1) + 1);
    list += '[';
    for (qsizetype i = 0; i < items; ++i) {
        list += item;
        list += ',';
    }
    list.back() = ']';
    return list;
}

// File i of a large folder of tiny files: a distinct name, and a few bytes that differ with i,
// so that a byte-for-byte comparison tells the files apart at little cost.
inline QString tinyFileName(int i)
{
    return QStringLiteral("f%1.txt").arg(i, 6, 10, QLatin1Char('0'));
}
inline QByteArray tinyFileContent(int i)
{
    return QByteArray::number(i) + '\n';
}
