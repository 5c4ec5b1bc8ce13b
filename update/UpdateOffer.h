// What the tray window does with an announcement of a new client version, given its postpone
// period, its update thread and when the user last answered the prompt. Pure; GUI thread.
#pragma once

#include <QDateTime>

enum class UpdateOfferStep {
    Nothing,       // no prompt now
    ReleaseThread, // the finished update thread is released; no prompt on this announcement
    Prompt         // a new update thread is made and the prompt shown
};

// postponeSeconds: the last period chosen (7200 at start, -1: not before the next start);
// postponedAt: null before the first answer.
UpdateOfferStep updateOfferStep(int postponeSeconds, bool threadExists, bool threadFinished,
                                const QDateTime &postponedAt, const QDateTime &now);
