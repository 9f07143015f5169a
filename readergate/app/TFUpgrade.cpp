/*
 * Reads the image file whole in the constructor, sizes the progress bar to its byte count and
 * hands the bytes to an Upgrader whose progress and finished signals drive the bar and onFinished.
 * The run starts on the first show, one event-loop pass later, so the window is on screen first;
 * an unreadable or empty image ends at once with an error text. onFinished keeps the text, reports
 * it through showMessage and closes the dialog as accepted or rejected.
 */
#include "TFUpgrade.h"

#include "common/files.h"
#include "common/wipe.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

// The default shows an information box titled "Tavor"; the static can be replaced.
std::function<void(QWidget*, const QString&)> TFUpgrade::showMessage = [](QWidget* parent,
                                                                          const QString& text) {
    QMessageBox::information(parent, QStringLiteral("Tavor"), text);
};

TFUpgrade::TFUpgrade(const std::string& imagePath, int port, int speed, const std::string& model,
                     readergate::Upgrader::Options options, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TFUpgrade"));
    setWindowTitle(QString::fromUtf8("PEXA 카드리더기 업그레이드"));
    QFile file(QString::fromStdString(imagePath));
    std::string image;
    if (file.open(QIODevice::ReadOnly)) {
        image = file.readAll().toStdString();
        // Loaded only when the file opened and held at least one byte.
        m_loaded = !image.empty();
    }
    auto* layout = new QVBoxLayout(this);
    auto* modelLabel = new QLabel(QString::fromUtf8("모델번호 : ") + QString::fromStdString(model), this);
    modelLabel->setObjectName(QStringLiteral("Lab_Model"));
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("PB_Progress"));
    // An unreadable file leaves the maximum at 0.
    m_bar->setMaximum(static_cast<int>(image.size()));
    m_bar->setValue(0);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("Lab_State"));
    auto* notice = new QLabel(
        QString::fromUtf8("업그레이드 중에는 카드리더기의 케이블을 뽑거나\n프로그램을 종료하지 마십시오."),
        this);
    layout->addWidget(modelLabel);
    layout->addWidget(m_bar);
    layout->addWidget(m_state);
    layout->addWidget(notice);

    // The bytes are moved into the Upgrader, so the local string is left empty.
    m_upgrader = std::make_unique<readergate::Upgrader>(std::move(image), port, speed, options);
    connect(m_upgrader.get(), &readergate::Upgrader::progress, m_bar, &QProgressBar::setValue);
    connect(m_upgrader.get(), &readergate::Upgrader::finished, this, &TFUpgrade::onFinished);
}

TFUpgrade::~TFUpgrade() = default;

void TFUpgrade::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Showing the window again must not start a second run.
    if (m_started)
        return;
    m_started = true;
    // A zero-delay timer runs after the show event has been handled.
    QTimer::singleShot(0, this, [this] {
        if (!m_loaded) {
            onFinished(false, QStringLiteral("UPGRADE.BIN ERR !"));
            return;
        }
        m_state->setText(QStringLiteral("Upgrade ..."));
        m_upgrader->start();
    });
}

void TFUpgrade::onFinished(bool ok, const QString& text)
{
    m_result = text;
    m_state->setText(text);
    // On success the bar is forced to full, whatever the last progress value was.
    if (ok)
        m_bar->setValue(m_bar->maximum());
    showMessage(this, text);
    done(ok ? QDialog::Accepted : QDialog::Rejected);
}
