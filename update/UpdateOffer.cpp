// The update offer's decision.

#include "UpdateOffer.h"

UpdateOfferStep updateOfferStep(int postponeSeconds, bool threadExists, bool threadFinished,
                                const QDateTime &postponedAt, const QDateTime &now)
{
    if (postponeSeconds == -1)
        return UpdateOfferStep::Nothing;
    if (threadExists)
        return threadFinished ? UpdateOfferStep::ReleaseThread : UpdateOfferStep::Nothing;
    if (postponedAt.isValid() && postponedAt.addSecs(postponeSeconds) >= now)
        return UpdateOfferStep::Nothing;
    return UpdateOfferStep::Prompt;
}
