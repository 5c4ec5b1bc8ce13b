// Acts on modal windows from inside their own event loop: each new modal window of the given
// class gets the next scripted step. GUI thread.
#pragma once

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QWidget>

#include <functional>

template <class Window>
class ModalDriver
{
public:
    using Step = std::function<void(Window *)>;

    ModalDriver()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }

    void then(Step step) { steps.enqueue(std::move(step)); }
    int windowsSeen() const { return int(seen.size()); }
    bool done() const { return steps.isEmpty(); }

private:
    void poll()
    {
        auto *window = qobject_cast<Window *>(QApplication::activeModalWidget());
        if (!window || !window->isVisible() || steps.isEmpty())
            return;
        for (const QPointer<QWidget> &known : seen)
            if (known == window)
                return;
        seen.append(window);
        const Step step = steps.dequeue();
        step(window);
    }

    QTimer timer;
    QQueue<Step> steps;
    QList<QPointer<QWidget>> seen;
};
