/*
 * Shows one updater run in a small borderless, always-on-top window. The constructor builds the
 * title, the reason label, the progress bar and the close button, then wires the Updater's signals
 * straight to them. Progress arrives in bytes and is scaled to a per-mille bar. When the run
 * finishes, done(outcome) is emitted at once for Done or Closed; any other outcome first shows its
 * reason for kFailureShownMs.
 */
#include "UpdaterWindow.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "updater/Updater.h"

namespace updater {

namespace {
// Progress travels in bytes, which may exceed an int; the bar counts per mille.
constexpr int kBarRange = 1000;
} // namespace

UpdaterWindow::UpdaterWindow(Updater* updater, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_updater(updater)
{
    setObjectName(QStringLiteral("UpdaterWindow"));
    setWindowTitle(updater->caption());
    // The size is fixed before the background is scaled to size() and before centring uses rect(),
    // so both work with 420 by 140.
    setFixedSize(420, 140);

    if (const QString image = updater->imagePath(); !image.isEmpty()) {
        QPixmap pixmap(image);
        if (!pixmap.isNull()) {
            QPalette palette = this->palette();
            palette.setBrush(QPalette::Window, QBrush(pixmap.scaled(size())));
            setPalette(palette);
            setAutoFillBackground(true);
        }
    }

    m_title = new QLabel(QStringLiteral("Tarnel UPGRADE"), this);
    m_title->setObjectName(QStringLiteral("lab_Title"));
    m_title->setAlignment(Qt::AlignCenter);
    m_reason = new QLabel(this);
    m_reason->setObjectName(QStringLiteral("lab_Reason"));
    m_reason->setAlignment(Qt::AlignCenter);
    m_reason->setWordWrap(true);
    // Stays hidden until onFinished has a failure reason to show; the progress bar likewise stays
    // hidden until progressShown(true) arrives.
    m_reason->hide();
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("ProgressBar"));
    m_progress->setRange(0, kBarRange);
    m_progress->setValue(0);
    m_progress->hide();
    m_close = new QPushButton(QStringLiteral("닫 기"), this);
    m_close->setObjectName(QStringLiteral("BT_CLOSE"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(m_reason);
    layout->addWidget(m_progress);
    layout->addWidget(m_close, 0, Qt::AlignHCenter);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    connect(updater, &Updater::titleChanged, m_title, &QLabel::setText);
    connect(updater, &Updater::progressShown, m_progress, &QWidget::setVisible);
    connect(updater, &Updater::progressChanged, this, [this](qint64 value, qint64 maximum) {
        // Example: 512 of 2048 bytes gives 512 * 1000 / 2048 = 250; an unknown or zero maximum
        // shows 0 instead of dividing by zero.
        m_progress->setValue(maximum > 0 ? static_cast<int>(value * kBarRange / maximum) : 0);
    });
    connect(updater, &Updater::finished, this, &UpdaterWindow::onFinished);
    connect(m_close, &QPushButton::clicked, this, [this] {
        // m_outcome stays -1 until finished arrives, and every Outcome value is 0 or more, so
        // pressing the button during the failure delay ends at once with that outcome.
        if (m_outcome >= 0)
            emit done(m_outcome);
        else
            m_updater->close();
    });
}

void UpdaterWindow::onFinished(int outcome, const QString& reason)
{
    m_outcome = outcome;
    if (outcome == static_cast<int>(Outcome::Done) || outcome == static_cast<int>(Outcome::Closed)) {
        emit done(outcome);
        return;
    }
    m_reason->setText(reason);
    m_reason->show();
    QTimer::singleShot(kFailureShownMs, this, [this] { emit done(m_outcome); });
}

} // namespace updater
