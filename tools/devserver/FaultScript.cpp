// Per-path fault rules of the development server; any thread.

#include "FaultScript.h"

#include <QMutexLocker>

// Keeps a queue of fault rules per path, from which take() serves one request at a time.
const QString FaultScript::AnyPath = QStringLiteral("*");

void FaultScript::add(const QString &path, const Fault &fault)
{
    QMutexLocker lock(&m_mutex);
    if (fault.times != 0)
        m_rules[path].append(fault);
}

void FaultScript::set(const QString &path, const Fault &fault)
{
    QMutexLocker lock(&m_mutex);
    m_rules.remove(path);
    // A rule with 0 times must not be stored: take() only counts down positive values, so it would
    // never run out. Negative values use this to apply without limit.
    if (fault.times != 0)
        m_rules[path].append(fault);
}

void FaultScript::clear(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_rules.remove(path);
}

void FaultScript::clearAll()
{
    QMutexLocker lock(&m_mutex);
    m_rules.clear();
}

bool FaultScript::isEmpty() const
{
    QMutexLocker lock(&m_mutex);
    return m_rules.isEmpty();
}

std::optional<Fault> FaultScript::take(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_rules.find(path);
    if (it == m_rules.end())
        it = m_rules.find(AnyPath);
    if (it == m_rules.end() || it->isEmpty())
        return std::nullopt;
    Fault &rule = it->first();
    // Copied before the rule may be removed, which would leave the reference dangling.
    const Fault result = rule;
    if (rule.times > 0 && --rule.times == 0) {
        it->removeFirst();
        // An emptied queue is erased so that later requests fall back to AnyPath.
        if (it->isEmpty())
            m_rules.erase(it);
    }
    return result;
}
