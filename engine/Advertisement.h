// Advertisement: the life cycle of the server advertisement in hand, stepped once per idle cycle
// on the engine's worker thread. Only the state is shared with the GUI thread (the message
// dialog's answer); the id, the text and the error count are the worker's.
#pragma once

#include "EngineTypes.h"

#include <QString>

#include <atomic>
#include <functional>

struct Advertisement
{
    // Fetches the advertisement's HTML text; empty on any failure.
    using Fetch = std::function<QString(int advertId)>;

    // What the next status request reports: the reaction in hand, or nothing (both 0).
    struct Report
    {
        int advertId = 0;
        int advertState = 0;
    };

    // The server's id of the advertisement in hand; 0 = none.
    int advertId = 0;
    std::atomic<AdvertState> advertState{ADVERT_NONE};
    QString advertContent;
    int advertReadErrors = 0;

    // One step. announcedId is the id of the last successful status reply; it is taken over
    // (and cleared) once no advertisement is in hand. Returns the text to show now, null when
    // there is none (the state is then already ADVERT_SHOWN).
    QString step(int &announcedId, const Fetch &fetch);

    // The message dialog's answer: ADVERT_SEEN, ADVERT_CLOSED or ADVERT_UNSEEN; others ignored.
    void react(AdvertState reaction);

    Report report() const;
    // The status request that carried the report was answered with this status.
    void reported(const Report &sent, int status);

private:
    void read(const Fetch &fetch);
};
