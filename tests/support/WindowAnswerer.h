// Answers modal windows of one type as they show: a polling timer on the GUI thread finds each
// newly visible top-level window of the type and runs the answer on it, inside the window's own
// event loop (answers may open further windows). Header only; the test links Qt6::Widgets.
#pragma once

#include <QApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

template <typename Window>
class WindowAnswerer : public QObject
{
public:
    using Answer = std::function<void(Window *)>;

    explicit WindowAnswerer(Answer answer) : answer(std::move(answer))
    {
        connect(&timer, &QTimer::timeout, this, [this] { answerShown(); });
        timer.start(10);
    }

    // How many windows were answered so far.
    int answered() const { return int(seen.size()); }

    // The visible top-level windows of the type.
    static QList<Window *> shown()
    {
        QList<Window *> windows;
        const QWidgetList widgets = QApplication::topLevelWidgets();
        for (QWidget *widget : widgets) {
            if (auto *window = qobject_cast<Window *>(widget); window && window->isVisible())
                windows.append(window);
        }
        return windows;
    }

private:
    void answerShown()
    {
        for (Window *window : shown()) {
            if (seen.contains(window))
                continue;
            seen.append(window);
            // Outside the timer's own call, so the timer still polls while the answer runs a
            // nested event loop (a timer does not fire again inside its own call).
            QTimer::singleShot(0, window, [this, window] { answer(window); });
        }
    }

    Answer answer;
    QList<QPointer<Window>> seen;
    QTimer timer;
};
