// Per-path fault rules of the development server. Filled by tests on their thread, read by
// the server thread; every method locks.
#pragma once

#include "DevServerTypes.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

class FaultScript
{
public:
    // Path that matches every request whose own path has no rule.
    static const QString AnyPath;

    // Appends a rule for the path ("write/block", or AnyPath). Rules of one path apply in
    // the order added: the first one serves its `times` requests, then the next one.
    void add(const QString &path, const Fault &fault);
    // Replaces every rule of the path by this one.
    void set(const QString &path, const Fault &fault);
    void clear(const QString &path);
    void clearAll();
    bool isEmpty() const;

    // The rule for one arriving request, consumed; none when the request is served normally.
    std::optional<Fault> take(const QString &path);

private:
    mutable QMutex m_mutex;
    QHash<QString, QList<Fault>> m_rules;
};
