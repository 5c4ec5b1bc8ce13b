// The real message boxes and folder dialogs behind the prompter seam. GUI thread only.
#include "Prompter.h"

#include <QFileDialog>
#include <QPushButton>

namespace {

// Chooses which prompter answers the program's questions and implements the one that shows real Qt
// dialogs. Callers go through Prompter::instance(), which looks at the two variables here on each
// call: silencing wins over an installed prompter, which wins over the real dialogs. The shorthand
// ask packs its arguments into a PromptRequest and ends in the virtual ask, so an implementation
// has one question path to override.
Prompter *g_installed = nullptr;
bool g_silenced = false;

// Shows nothing: each box gives its escape answer, each folder dialog nothing.
class SilentPrompter : public Prompter
{
public:
    using Prompter::ask;
    PromptAnswer ask(QWidget *, const PromptRequest &request) override
    {
        PromptAnswer answer;
        answer.customIndex = request.escapeCustomButton;
        return answer;
    }
    QString existingDirectory(QWidget *, const QString &, const QString &) override { return QString(); }
    QStringList runFileDialog(QFileDialog &) override { return QStringList(); }
};

} // namespace

Prompter::~Prompter() = default;

QMessageBox::StandardButton Prompter::ask(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                          const QString &text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton)
{
    PromptRequest request;
    request.icon = icon;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    request.defaultButton = defaultButton;
    return ask(parent, request).button;
}

QStringList Prompter::runFileDialog(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted)
        return QStringList();
    return dialog.selectedFiles();
}

Prompter *Prompter::instance()
{
    // Function-local statics are built on the first call and live until the process exits, so
    // callers never own or delete what they get.
    static DialogPrompter real;
    static SilentPrompter silent;
    if (g_silenced)
        return &silent;
    return g_installed ? g_installed : &real;
}

void Prompter::silence()
{
    // Nothing here clears the flag, so a later setInstance no longer changes what instance()
    // returns.
    g_silenced = true;
}

void Prompter::setInstance(Prompter *prompter)
{
    // The bare pointer is kept, so a prompter must be replaced here before it is destroyed.
    g_installed = prompter;
}

PromptAnswer DialogPrompter::ask(QWidget *parent, const PromptRequest &request)
{
    QMessageBox box(request.icon, request.title, request.text, QMessageBox::NoButton, parent);
    PromptAnswer answer;
    if (request.customButtons.isEmpty()) {
        box.setStandardButtons(request.buttons);
        if (request.defaultButton != QMessageBox::NoButton)
            box.setDefaultButton(request.defaultButton);
        answer.button = static_cast<QMessageBox::StandardButton>(box.exec());
        return answer;
    }
    QList<QPushButton *> pushButtons;
    for (const QString &text : request.customButtons)
        pushButtons.append(box.addButton(text, QMessageBox::ActionRole));
    // An index outside the list leaves the choice to Qt: with two buttons, 0 and 1 are applied, -1
    // and 2 are skipped.
    if (request.defaultCustomButton >= 0 && request.defaultCustomButton < pushButtons.size())
        box.setDefaultButton(pushButtons.at(request.defaultCustomButton));
    if (request.escapeCustomButton >= 0 && request.escapeCustomButton < pushButtons.size())
        box.setEscapeButton(pushButtons.at(request.escapeCustomButton));
    box.exec();
    // The return value of exec() does not identify a custom button, so the clicked one is looked
    // up. A box closed without a choice has no clicked button; indexOf then gives -1 and the
    // escape index is the answer.
    answer.customIndex = pushButtons.indexOf(qobject_cast<QPushButton *>(box.clickedButton()));
    if (answer.customIndex < 0)
        answer.customIndex = request.escapeCustomButton;
    return answer;
}

QString DialogPrompter::existingDirectory(QWidget *parent, const QString &caption, const QString &startDir)
{
    return QFileDialog::getExistingDirectory(parent, caption, startDir);
}
