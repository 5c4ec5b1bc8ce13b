// Communication: the base of the listing requests (DirectoryRequest, FilesRequest,
// VersionRequest): one request run with up to three tries, keeping the last reply. GUI thread;
// each try waits for its reply in a local event loop.
#pragma once

#include <QString>

struct ServerReply;

class Communication
{
public:
    Communication() = default;
    virtual ~Communication();

    Communication(const Communication &) = delete;
    Communication &operator=(const Communication &) = delete;

    // True when a try gave a successful reply. Afterwards `reply` holds the last reply (null
    // when a false keepRunning stopped before the first try).
    bool execute();

    ServerReply *reply = nullptr; // owned
    bool *keepRunning = nullptr;  // the caller's; null: never stops early

protected:
    // One request; the new reply is taken over by execute().
    virtual ServerReply *send() = 0;
};
