// File: a file node of the server entry tree, with the listed size and date of its newest version
// and its known versions (owned). A tree belongs to one thread and is not locked.
#pragma once

#include "Entry.h"
#include "ListingBound.h"

#include <QMap>
#include <QPair>

#include <memory>
#include <vector>

class Version;

class File : public Entry
{
public:
    File(const QString &name, const QString &date, qint64 size);
    ~File() override;

    void addEntry(Entry *child) override;
    int type() const override;

    // The entry of the highest version number; only for a file with versions.
    QPair<int, Version *> latestVersionEntry() const;
    // The highest version number, 0 without versions.
    int latestVersion() const;
    // The size of the highest version, -1 without versions.
    qint64 latestVersionSize() const;
    // Replaces the versions by the server's "versions" list of the file (up to three tries).
    // False when the listing fails or bound refuses it (no versions then), or when it is empty (a
    // placeholder then stands in). The versions held before live through the wait, in which
    // rows that show them may be painted; they go to replaced when given (for the caller to
    // destroy once nothing shows them), else they are destroyed after the wait.
    bool loadVersions(const QString &computerName, const QString &platform,
                      std::vector<std::unique_ptr<Version>> *replaced = nullptr,
                      const ListingBound &bound = {});

    QString date;                // date text of the newest version as listed
    qint64 size = 0;             // bytes of the newest version as listed
    QMap<int, Version *> versions; // by version number; owned
    bool versionsLoaded = false;
};
