// Communication: the retry loop shared by the listing requests.

#include "Communication.h"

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
        delete reply;
        reply = nullptr;
        reply = send();
        if (reply && reply->success)
            return true;
        // The third failure in a row gives up. What the last send() returned stays in reply until
        // the next execute() or the destructor deletes it.
        if (++failed >= kTries)
            return false;
    }
}
