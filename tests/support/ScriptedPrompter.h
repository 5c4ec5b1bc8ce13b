// A prompter for tests: records every question and answers from a queue set in advance.
// GUI thread only; installs itself for its lifetime.
#pragma once

#include "Prompter.h"

#include <QFileDialog>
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
    // How a dialog run through runFileDialog was set up.
    struct FileDialogSetup
    {
        QFileDialog::FileMode fileMode;
        QFileDialog::AcceptMode acceptMode;
        QStringList nameFilters;
    };

    ScriptedPrompter() { Prompter::setInstance(this); }
    ~ScriptedPrompter() override { Prompter::setInstance(nullptr); }

    // Queued answers, taken in order. An unanswered question gets the escape answer.
    void answer(QMessageBox::StandardButton button) { m_answers.enqueue({button, -1}); }
    void answerCustom(int index) { m_answers.enqueue({QMessageBox::NoButton, index}); }
    void answerFolder(const QString &path) { m_folders.enqueue(path); }

    const QList<Asked> &asked() const { return m_asked; }
    const QList<FileDialogSetup> &fileDialogs() const { return m_fileDialogs; }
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

    // Answers from the same queue as existingDirectory: an empty path rejects the dialog.
    QStringList runFileDialog(QFileDialog &dialog) override
    {
        PromptRequest request;
        request.title = dialog.windowTitle();
        m_asked.append({request, true});
        m_fileDialogs.append({dialog.fileMode(), dialog.acceptMode(), dialog.nameFilters()});
        const QString path = m_folders.isEmpty() ? QString() : m_folders.dequeue();
        return path.isEmpty() ? QStringList() : QStringList {path};
    }

private:
    QQueue<PromptAnswer> m_answers;
    QQueue<QString> m_folders;
    QList<Asked> m_asked;
    QList<FileDialogSetup> m_fileDialogs;
};
