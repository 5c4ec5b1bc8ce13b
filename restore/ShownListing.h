// ShownListing: how many entries of one listing the restore window shows.
#pragma once

#include "ListingBound.h"

#include <QVariant>
#include <QtGlobal>

// The most files of one folder, and the most folders of a tree, the restore window shows: at
// what a listed entry costs there, parsed and shown (up to about 1.2 KB for a file and 0.9 KB
// for a folder), a listing of more would raise the client's memory past a gigabyte.
constexpr qsizetype kMaxShownFiles = 700000;
constexpr qsizetype kMaxShownDirectories = 800000;
// The most versions of one file: a version shown costs about 1.3 KB (0.26 KB the version,
// the rest its row of three cells with a sort date), so that more would raise the client's
// memory towards a gigabyte as well.
constexpr qsizetype kMaxShownVersions = 500000;
enum class ShownListing { Directories, Files, Versions };
// What the window takes of a listing of the kind; a refused one is logged once with the
// request and the count.
ListingBound shownBound(ShownListing listing);
// Whether the window shows a listing reply (the folders of a "directories" reply are counted
// at any depth, one per part of each name), refused ones logged as above.
bool isShownListing(const QVariant &reply, ShownListing listing);
