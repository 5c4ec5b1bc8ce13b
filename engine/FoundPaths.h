// FoundPaths: the paths a folder scan found, in the order found, held compactly until the scan
// queues them. Consecutive paths of a scan share most of their text, so each one keeps only
// the length it shares with the one before and the rest. One thread.
#pragma once

#include <QString>

#include <functional>

class FoundPaths
{
public:
    void append(const QString &path);
    // Calls visit with each path, in the order appended.
    void forEach(const std::function<void(const QString &)> &visit) const;
    bool isEmpty() const { return count == 0; }

private:
    // Per path: the shared length and the length of the rest, each as two 16-bit units, then
    // the rest.
    QString text;
    QString last;
    qsizetype count = 0;
};
