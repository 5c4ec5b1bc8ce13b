// The state.json of earlier development server state folders: everything but the block bytes,
// which lie in blocks/<SHA-1 of the ciphertext>, as the blob store keeps them. Read once, when
// a folder without an index is opened. Caller holds the mutex.
#pragma once

#include <QString>

struct DevStore;

class DevStateFile
{
public:
    static QString fileIn(const QString &dir);
    // Reads the state file's accounts (with their files) and login sessions into the store,
    // without its index; false when there is no state file.
    static bool load(const QString &dir, DevStore *store);
};
