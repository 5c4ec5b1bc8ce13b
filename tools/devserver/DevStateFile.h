// The development server's state on disk: state.json holds everything but the block bytes;
// each distinct block lives once in blocks/<SHA-1 of its ciphertext>. Caller holds the mutex.
#pragma once

#include <QString>

struct DevStore;

class DevStateFile
{
public:
    // Writes the accounts (with their files) and login sessions into the folder.
    static void save(const QString &dir, const DevStore &store);
    // Reads what save() wrote into store; leaves it untouched when there is no state file.
    static void load(const QString &dir, DevStore *store);
};
