#pragma once
// Every test process gets a fresh folder for the documents, the registry, the
// window-message bus and the COM links, and a Qt application for event loops.

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devicetest {

std::string tempRoot();
std::string readFile(const std::string& path);

// Runs the event loop until a condition holds, looking at it again only when
// one of the wake-ups it was given happens: a signal, an event delivered to an
// object, a call of waker(). The time limit bounds a failing test; nothing
// waits for it to pass.
//   EventWait().on(&proc, &QProcess::readyReadStandardOutput).until([&] { ... }, 5000)
class EventWait final : public QObject
{
public:
    template <class Sender, class Signal> EventWait& on(const Sender* sender, Signal signal)
    {
        QObject::connect(sender, signal, &m_loop, &QEventLoop::quit);
        return *this;
    }
    // Events of `type` delivered to `target`; with the application as the
    // target, those delivered to any object of the main thread.
    EventWait& onEvent(QObject* target, QEvent::Type type)
    {
        m_types.push_back(type);
        target->installEventFilter(this);
        return *this;
    }
    // For a test's own callbacks, on any thread: calling it wakes the wait
    // (harmless once the wait is gone). From another thread the wake-up goes
    // through the main thread's event queue.
    std::function<void()> waker()
    {
        return [loop = QPointer<QEventLoop>(&m_loop)] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [loop] {
                if (loop)
                    loop->quit();
            });
        };
    }
    bool until(const std::function<bool()>& done, int ms)
    {
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        deadline.start(ms);
        while (!done()) {
            if (!deadline.isActive())
                return false;
            // Returns once the events that woke it up have been handled.
            m_loop.exec();
        }
        return true;
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (std::find(m_types.begin(), m_types.end(), e->type()) != m_types.end())
            m_loop.quit();
        return false;
    }

private:
    QEventLoop m_loop;
    std::vector<QEvent::Type> m_types;
};

} // namespace devicetest
