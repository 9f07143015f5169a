#pragma once
// The window tests' own helpers, beside the process set-up of TestEnv.h.

#include "TestEnv.h"

#include <QObject>

#include <functional>

namespace uitest {

// Looks, through `look`, each time a widget of the program has been shown
// (after the show is handled) and once at the start, until `look` returns
// true. A widget shown while `look` runs brings one more look after it.
class ShowWatch final : public QObject
{
public:
    explicit ShowWatch(std::function<bool()> look);

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void lookSoon();
    void lookNow();

    std::function<bool()> m_look;
    bool m_queued = false;
    bool m_looking = false;
    bool m_again = false;
    bool m_done = false;
};

} // namespace uitest
