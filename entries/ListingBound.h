// ListingBound: how many entries of one listing a load takes into the tree.
#pragma once

#include <QtGlobal>

#include <functional>
#include <limits>

struct ListingBound
{
    // A listing of more entries is refused whole: none of them is made.
    qsizetype most = std::numeric_limits<qsizetype>::max();
    // Told the count of a refused listing before the load returns; may be empty.
    std::function<void(qsizetype count)> refused;

    // Whether a listing of count entries is taken; tells refused of one that is not.
    bool takes(qsizetype count) const
    {
        if (count <= most)
            return true;
        if (refused)
            refused(count);
        return false;
    }
};
