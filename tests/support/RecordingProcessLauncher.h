// A program launcher for tests: records every start and answers as scripted, or hands the
// start on to the platform's launcher. GUI thread only; installs itself for its lifetime.
#pragma once

#include "ProcessLauncher.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>

class RecordingProcessLauncher : public ProcessLauncher
{
public:
    struct Start
    {
        QString verb; // empty for startDetached
        QString program;
        QStringList arguments;
        QString workingDirectory;
    };

    RecordingProcessLauncher() { ProcessLauncher::setInstance(this); }
    ~RecordingProcessLauncher() override { ProcessLauncher::setInstance(nullptr); }

    // Answers of the next shellExecute calls, in order; without one a call is handed on.
    void scriptShellResult(int result) { m_shellResults.enqueue(result); }
    // Answer of startDetached calls; by default they are handed on (the program really starts).
    void setStartResult(bool started)
    {
        m_scriptedStart = true;
        m_startResult = started;
    }

    const QList<Start> &starts() const { return m_starts; }

    bool startDetached(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory) override
    {
        m_starts.append({QString(), program, arguments, workingDirectory});
        if (m_scriptedStart)
            return m_startResult;
        return m_platform.startDetached(program, arguments, workingDirectory);
    }

    int shellExecute(const QString &verb, const QString &program, const QStringList &arguments) override
    {
        m_starts.append({verb, program, arguments, QString()});
        if (!m_shellResults.isEmpty())
            return m_shellResults.dequeue();
        return m_platform.shellExecute(verb, program, arguments);
    }

private:
    LinuxProcessLauncher m_platform;
    QQueue<int> m_shellResults;
    QList<Start> m_starts;
    bool m_scriptedStart = false;
    bool m_startResult = true;
};
