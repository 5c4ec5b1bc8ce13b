// The seam through which every message box and file dialog of the programs is asked.
// GUI thread only. Tests install a scripted prompter that answers in advance.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

// One message box: either standard buttons or custom button texts.
struct PromptRequest
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // When set, these buttons are shown in place of the standard ones (in this order).
    QStringList customButtons;
    int defaultCustomButton = -1;
    // Index of the custom button that Escape or closing the box means; -1 when none.
    int escapeCustomButton = -1;
};

// The answer: the standard button chosen, or the index of the custom button.
// A box closed without a choice gives its escape button (NoButton / -1 when it has none).
struct PromptAnswer
{
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    int customIndex = -1;
};

class Prompter
{
public:
    virtual ~Prompter();

    virtual PromptAnswer ask(QWidget *parent, const PromptRequest &request) = 0;
    // An existing folder; empty when the dialog was cancelled.
    virtual QString existingDirectory(QWidget *parent, const QString &caption, const QString &startDir) = 0;
    // Runs a file dialog the caller has set up, modally: its selected paths when accepted,
    // otherwise an empty list.
    virtual QStringList runFileDialog(QFileDialog &dialog);

    // Standard-button shorthand.
    QMessageBox::StandardButton ask(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                    const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // The process-wide prompter: the installed one, or the real dialogs.
    static Prompter *instance();
    // Installs a prompter (not owned); nullptr returns to the real dialogs.
    static void setInstance(Prompter *prompter);
    // The program is ending: from now on nothing is shown, every box is answered as if it were
    // closed and every folder dialog as if it were cancelled.
    static void silence();
};

// The real message boxes and folder dialogs.
class DialogPrompter : public Prompter
{
public:
    using Prompter::ask;
    PromptAnswer ask(QWidget *parent, const PromptRequest &request) override;
    QString existingDirectory(QWidget *parent, const QString &caption, const QString &startDir) override;
};
