#pragma once
// The updater's one small window: borderless, on top, centred, with the title
// line, a progress bar and the close button. It only shows what the updater
// reports and passes the button on.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

namespace updater {

class Updater;

class UpdaterWindow final : public QWidget
{
    Q_OBJECT
public:
    explicit UpdaterWindow(Updater* updater, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_title; }
    QLabel* reasonLabel() const { return m_reason; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* closeButton() const { return m_close; }

    // A failed run leaves its reason on screen this long before the window goes.
    static constexpr int kFailureShownMs = 5000;

signals:
    void done(int outcome);

private:
    void onFinished(int outcome, const QString& reason);

    Updater* m_updater;
    QLabel* m_title;
    QLabel* m_reason;
    QProgressBar* m_progress;
    QPushButton* m_close;
    int m_outcome = -1;
};

} // namespace updater
