// Advertisement: one step of the advertisement's life cycle per idle cycle (worker thread); the
// dialog's answer arrives on the GUI thread.

#include "Advertisement.h"

#include <QDebug>

namespace {

// Moves one advertisement from the announced id through fetching, showing and the user's answer
// until the server has heard of it. With a fetch that works at once, five steps lead to the
// dialog: take the id, become available, fetch, become unseen, return the text. The answer then
// waits in the state until a status request delivers it and the id is cleared, which lets the next
// step return to ADVERT_NONE.
constexpr int kMaxReadErrors = 3;

bool isReaction(int state)
{
    return state == ADVERT_SEEN || state == ADVERT_CLOSED || state == ADVERT_UNSEEN;
}

} // namespace

void Advertisement::read(const Fetch &fetch)
{
    advertContent = fetch(advertId);
    if (advertContent.isEmpty()) {
        ++advertReadErrors;
        qWarning() << "Error during reading advertisement from server, err num " << advertReadErrors;
    }
}

QString Advertisement::step(int &announcedId, const Fetch &fetch)
{
    switch (advertState.load()) {
    case ADVERT_NONE:
        if (advertId != 0) {
            // A new id starts with no failures and no text left from the one before.
            advertReadErrors = 0;
            advertContent.clear();
            advertState = ADVERT_AVAILABLE;
        } else if (announcedId != 0) {
            advertId = announcedId;
            announcedId = 0;
        }
        break;
    case ADVERT_AVAILABLE:
        if (advertId == 0) {
            qWarning() << "advertId is 0 in ADVERT_AVAILABLE state";
            advertState = ADVERT_NONE;
        } else if (!advertContent.isEmpty()) {
            advertState = ADVERT_UNSEEN;
        } else if (advertReadErrors < kMaxReadErrors) {
            // One fetch per step: after three failed ones the fourth step gives up.
            read(fetch);
        } else {
            // Given up without a further line.
            advertId = 0;
            advertState = ADVERT_NONE;
        }
        break;
    case ADVERT_UNSEEN:
        if (advertId == 0 || advertContent.isEmpty()) {
            qWarning() << "advertId is 0 or advertContent is empty in ADVERT_UNSEEN state";
            advertState = ADVERT_NONE;
        } else {
            // Set before the text is returned, so this store cannot overwrite the dialog's answer.
            advertState = ADVERT_SHOWN;
            return advertContent;
        }
        break;
    case ADVERT_SHOWN:
        // The dialog's answer moves it on.
        break;
    case ADVERT_SEEN:
        if (advertId == 0) {
            qWarning() << "Advertisement seen by user";
            advertState = ADVERT_NONE;
        } else if (!advertContent.isEmpty()) {
            advertContent.clear();
        }
        break;
    case ADVERT_CLOSED:
        if (advertId == 0) {
            qWarning() << "Advertisement closed by user";
            advertState = ADVERT_NONE;
        }
        break;
    }
    return QString();
}

void Advertisement::react(AdvertState reaction)
{
    if (isReaction(reaction))
        advertState = reaction;
}

Advertisement::Report Advertisement::report() const
{
    // Loaded once, so the state tested is also the state reported.
    const AdvertState state = advertState.load();
    if (!isReaction(state))
        return Report();
    return Report{advertId, int(state)};
}

void Advertisement::reported(const Report &sent, int status)
{
    // The reaction has reached the server.
    if (sent.advertState != 0 && status == 200)
        advertId = 0;
}
