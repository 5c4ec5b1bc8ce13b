// Communication: the retry loop shared by the listing requests (DirectoryRequest, FilesRequest,
// VersionRequest). GUI thread.

#include "Communication.h"

#include "RequestScope.h"
#include "StorageResults.h"

namespace {
constexpr int kTries = 3;
}

Communication::~Communication()
{
    delete reply;
}

bool Communication::execute()
{
    int failed = 0;
    for (;;) {
        if (keepRunning && !*keepRunning)
            return false;
        // The window that made the request was closed.
        const RequestScope *scope = RequestScope::current();
        if (reply && scope && scope->isEnded())
            return false;
        delete reply;
        reply = nullptr;
        reply = send();
        if (reply && reply->success)
            return true;
        if (++failed >= kTries)
            return false;
    }
}
