/*
 * Main window of the card-reader gateway. Reader details, port labels and the status line are
 * updated from Gateway signals, and the buttons forward to Gateway operations. Closing hides the
 * window to the tray, and the tray menu quits the program. Ctrl+F12 toggles a firmware upgrade,
 * which runs confirmUpgrade, downloads on a worker thread, queues the result back to the GUI
 * thread in onDownloaded, shows a TFUpgrade dialog and finishes in afterUpgrade, which restarts
 * the gateway and emits upgradeDone. confirmUpgrade and runSettings are function members set in
 * the constructor, so they can be replaced.
 */
#include "TFMain.h"

#include "TFSET01.h"
#include "TFUpgrade.h"

#include "platform/version.h"
#include "readergate/Gateway.h"
#include "readergate/Settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace {
// The Korean captions are UTF-8 literals, so they need fromUtf8 rather than a Latin-1 conversion.
QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}
QString s(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

TFMain::TFMain(readergate::Gateway& gateway, QWidget* parent) : QWidget(parent), m_gateway(gateway)
{
    setObjectName(QStringLiteral("TFMain"));
    setWindowTitle(QStringLiteral("Tavor"));
    // Each widget gets a fixed object name, so it can be found by name.
    auto label = [this](const char* name, const QString& text = {}) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    auto button = [this](const char* name, const char* caption) {
        auto* b = new QPushButton(u(caption), this);
        b->setObjectName(QString::fromLatin1(name));
        // Buttons never take keyboard focus, so clicking one leaves focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    m_caption = label("Lab_Caption", captionText());
    m_status = label("Lab_Bigo", u("대기중"));
    m_model = label("Lab_Version");
    m_serial = label("Lab_Serial");
    m_protocol = label("Lab_Protocol");
    m_vanName = label("Lab_VanName");
    m_ktcNo = label("Lab_KtcNo");
    // Hidden until showInfo finds a nonempty number.
    m_ktcNo->hide();
    m_com = label("Lab_Com");
    m_baud = label("Lab_Baud");
    m_cable = label("Lab_Cable");
    QPushButton* init = button("BT_INIT", "초기화");
    QPushButton* process = button("BT_PROCESS", "셋  업");
    QPushButton* check = button("BT_CHECK1", "연결확인");
    QPushButton* exit = button("BT_EXIT", "닫  기");
    // Hidden until Ctrl+F12 reveals it in keyPressEvent.
    m_upgrade = button("BT_UPGRADE", "리더기 \r\n업그레이드");
    m_upgrade->hide();

    // Row by row: caption, model, serial and protocol, VAN name with number, port labels, status,
    // three action buttons, then upgrade and close.
    auto* grid = new QGridLayout(this);
    int row = 0;
    grid->addWidget(m_caption, row++, 0, 1, 3);
    grid->addWidget(m_model, row, 0);
    grid->addWidget(m_serial, row, 1);
    grid->addWidget(m_protocol, row++, 2);
    grid->addWidget(m_vanName, row, 0);
    grid->addWidget(m_ktcNo, row++, 1, 1, 2);
    grid->addWidget(m_com, row, 0);
    grid->addWidget(m_baud, row, 1);
    grid->addWidget(m_cable, row++, 2);
    grid->addWidget(m_status, row++, 0, 1, 3);
    grid->addWidget(init, row, 0);
    grid->addWidget(process, row, 1);
    grid->addWidget(check, row++, 2);
    grid->addWidget(m_upgrade, row, 0);
    grid->addWidget(exit, row++, 2);

    connect(init, &QPushButton::clicked, this, &TFMain::BT_INITClick);
    connect(process, &QPushButton::clicked, this, &TFMain::BT_PROCESSClick);
    connect(check, &QPushButton::clicked, this, &TFMain::BT_CHECK1Click);
    connect(exit, &QPushButton::clicked, this, &QWidget::close);
    connect(m_upgrade, &QPushButton::clicked, this, &TFMain::BT_UPGRADEClick);

    // The status returns to "대기중" two seconds after any text.
    m_statusTimer.setSingleShot(true);
    // setStatus restarts the timer, so each text stays two seconds after the latest update.
    m_statusTimer.setInterval(2000);
    connect(&m_statusTimer, &QTimer::timeout, this, [this] { m_status->setText(u("대기중")); });
    connect(&m_gateway, &readergate::Gateway::statusText, this, &TFMain::setStatus);
    connect(&m_gateway, &readergate::Gateway::infoChanged, this, &TFMain::showInfo);
    connect(&m_gateway, &readergate::Gateway::portLabels, this,
            [this](const QString& com, const QString& baud, const QString& cable) {
                m_com->setText(com);
                m_baud->setText(baud);
                m_cable->setText(cable);
            });

    m_menu = new QMenu(this);
    m_show = m_menu->addAction(QStringLiteral("Show (&S)"));
    m_exit = m_menu->addAction(QStringLiteral("Exit (&E)"));
    connect(m_show, &QAction::triggered, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    connect(m_exit, &QAction::triggered, qApp, &QCoreApplication::quit);
    // Without a tray m_tray stays null; the destructor checks for that.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
        m_tray->setToolTip(QStringLiteral("Tavor 2.0"));
        m_tray->setContextMenu(m_menu);
        // A double click does the same as the menu's Show entry.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick)
                m_show->trigger();
        });
        m_tray->show();
    }

    // The question offers only a Yes button.
    confirmUpgrade = [this] {
        return QMessageBox::question(
                   this, QStringLiteral("Tavor"),
                   u("성능 향상을 위해 카드리더기를 업그레이드 하겠습니다\r\n확인 버튼을 눌러 주세요"),
                   QMessageBox::StandardButtons(QMessageBox::Yes)) == QMessageBox::Yes;
    };
    // The dialog's result is not used by BT_PROCESSClick.
    runSettings = [](TFSET01& w) { return w.exec(); };
}

TFMain::~TFMain()
{
    // Waits for a running download; a std::thread still joinable when destroyed would end the
    // program.
    if (m_download.joinable())
        m_download.join();
    if (m_tray)
        m_tray->hide();
}

QString TFMain::captionText() const
{
    // The third version value is shown; the fixed text is used when no version information is
    // found.
    platform::VersionInfo v;
    return QStringLiteral("Ver ") +
           (platform::versionInfo("readergate", &v) ? s(v.values[2]) : QStringLiteral("1.0.0.0"));
}

QString TFMain::status() const
{
    return m_status->text();
}

void TFMain::setStatus(const QString& text)
{
    m_status->setText(text);
    m_statusTimer.start();
}

void TFMain::showInfo()
{
    const readergate::ReaderInfo& info = m_gateway.info();
    m_model->setText(s(info.model));
    m_serial->setText(s(info.serial));
    m_protocol->setText(s(info.protocol));
    // Without a VAN the previous name stays on screen.
    if (info.hasVan)
        m_vanName->setText(s(info.vanName));
    m_ktcNo->setVisible(!info.ktcNo.empty());
    // The text is set even while the label is hidden.
    m_ktcNo->setText(u("인식번호 : ") + s(info.ktcNo));
}

void TFMain::closeEvent(QCloseEvent* e)
{
    // Closing only hides the window; the tray menu ends the program.
    e->ignore();
    hide();
}

void TFMain::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_F12 && (e->modifiers() & Qt::ControlModifier)) {
        if (m_upgrade->isVisible()) {
            m_upgrade->hide();
        } else {
            const QString trimmed = s(m_gateway.info().model).trimmed();
            // The button is offered only when the model is empty or is one of the two listed
            // models; pressing again hides it whatever the model.
            if (trimmed.isEmpty() || trimmed == QStringLiteral("417R0006") ||
                trimmed == QStringLiteral("417R0007"))
                m_upgrade->show();
        }
        return;
    }
    QWidget::keyPressEvent(e);
}

void TFMain::BT_INITClick()
{
    m_gateway.initialise();
}

void TFMain::BT_PROCESSClick()
{
    // The link stays stopped while the settings dialog is open; exec blocks until it closes.
    m_gateway.stopLink();
    setStatus(QStringLiteral("Setup .."));
    TFSET01 settings(m_gateway.home(), this);
    runSettings(settings);
    // Whatever the answer, the gateway starts again with the stored settings.
    m_gateway.initialise();
}

void TFMain::BT_CHECK1Click()
{
    m_gateway.connectionCheck();
}

void TFMain::BT_UPGRADEClick()
{
    // joinable stays true after the thread ends until onDownloaded joins it, so clicks are ignored
    // for the whole download.
    if (m_download.joinable() || !confirmUpgrade())
        return;
    const std::string& home = m_gateway.home();
    // The date is cleared first and only written again by onDownloaded when the server answered.
    readergate::WriteSetting(home, "UPGRADEYMD", "");
    const readergate::Settings set = readergate::Settings::Load(home);
    if (set.upgradeIp.empty()) {
        // No server is built in: the installer sets "UPGRADEIP".
        setStatus(u(" 서버 접속 에러"));
        m_upgrade->hide();
        emit upgradeDone(false, u("UPGRADEIP"));
        return;
    }
    // downloadTemplate supplies every field not set below; the request is copied into the thread.
    readergate::DownloadRequest rq = downloadTemplate;
    rq.host = set.upgradeIp;
    rq.port = set.upgradePort;
    rq.serial = m_gateway.info().serial;
    rq.model = set.saveVer;
    rq.tid = set.tid;
    rq.dateCheck = false;
    rq.target = home + "/UPGRADE.BIN";
    setStatus(QStringLiteral("Download ..."));
    // The worker hands its result to the GUI thread through a queued call, and the QPointer check
    // skips it when the window is gone by then.
    QPointer<TFMain> self(this);
    m_download = std::thread([self, rq] {
        readergate::DownloadResult r = readergate::DownloadFirmware(rq);
        QMetaObject::invokeMethod(
            self.data(),
            [self, r] {
                if (self)
                    self->onDownloaded(r);
            },
            Qt::QueuedConnection);
    });
}

void TFMain::onDownloaded(readergate::DownloadResult r)
{
    // The worker has already posted its result and is finishing, so this join returns promptly and
    // lets a new download start.
    if (m_download.joinable())
        m_download.join();
    const std::string& home = m_gateway.home();
    // An answered request records today's date even when the download failed.
    if (r.answered)
        readergate::WriteSetting(home, "UPGRADEYMD",
                                 QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString());
    if (!r.ok) {
        setStatus(s(r.message));
        m_upgrade->hide();
        emit upgradeDone(false, s(r.message));
        return;
    }
    m_gateway.stopLink();
    // Settings are loaded again for the port, speed and model passed to the dialog.
    const readergate::Settings set = readergate::Settings::Load(home);
    QTimer::singleShot(200, this, [this, set, home] {
        auto* window =
            new TFUpgrade(home + "/UPGRADE.BIN", set.port, set.speed, set.saveVer, upgradeOptions, this);
        // The dialog deletes itself on close; it is still alive while finished is emitted, so
        // resultText can be read there.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(Qt::ApplicationModal);
        connect(window, &QDialog::finished, this, [this, window](int result) {
            afterUpgrade(result == QDialog::Accepted, window->resultText());
        });
        window->show();
    });
}

void TFMain::afterUpgrade(bool ok, const QString& text)
{
    m_upgrade->hide();
    // The model label stays empty until the restarted gateway reports its info again.
    m_model->clear();
    // After one second the gateway restarts, the caption rereads the version, possibly changed,
    // and upgradeDone is emitted last.
    QTimer::singleShot(1000, this, [this, ok, text] {
        m_gateway.initialise();
        m_caption->setText(captionText());
        setStatus(QStringLiteral("Setup .."));
        emit upgradeDone(ok, text);
    });
}
