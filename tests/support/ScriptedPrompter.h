// A prompter for tests: records every question and answers from a queue set in advance.
// GUI thread only; installs itself for its lifetime.
#pragma once

#include "Prompter.h"

#include <QList>
#include <QQueue>

class ScriptedPrompter : public Prompter
{
public:
    struct Asked
    {
        PromptRequest request;
        bool folderDialog = false;
    };

    ScriptedPrompter() { Prompter::setInstance(this); }
    ~ScriptedPrompter() override { Prompter::setInstance(nullptr); }

    // Queued answers, taken in order. An unanswered question gets the escape answer.
    void answer(QMessageBox::StandardButton button) { m_answers.enqueue({button, -1}); }
    void answerCustom(int index) { m_answers.enqueue({QMessageBox::NoButton, index}); }
    void answerFolder(const QString &path) { m_folders.enqueue(path); }

    const QList<Asked> &asked() const { return m_asked; }
    int pendingAnswers() const { return m_answers.size(); }

    using Prompter::ask;
    PromptAnswer ask(QWidget *, const PromptRequest &request) override
    {
        m_asked.append({request, false});
        if (!m_answers.isEmpty())
            return m_answers.dequeue();
        PromptAnswer closed;
        closed.customIndex = request.escapeCustomButton;
        closed.button = QMessageBox::NoButton;
        if (request.customButtons.isEmpty() && request.buttons.testFlag(QMessageBox::Cancel))
            closed.button = QMessageBox::Cancel;
        return closed;
    }

    QString existingDirectory(QWidget *, const QString &caption, const QString &) override
    {
        PromptRequest request;
        request.title = caption;
        m_asked.append({request, true});
        return m_folders.isEmpty() ? QString() : m_folders.dequeue();
    }

private:
    QQueue<PromptAnswer> m_answers;
    QQueue<QString> m_folders;
    QList<Asked> m_asked;
};
