/*
 * Builds the agent's small tool window: title and software id, hardware id and three integrity
 * lines, a status line, action buttons and a tray icon. Three polling timers drive the reader: the
 * hardware-id timer asks for ids until they arrive, then redraws changes and starts an integrity
 * check when none is recorded. The integrity check marks a missing reply after five seconds, and
 * the reader-setup timer sends two setup commands on successive ticks. Device commands go through
 * send, and the timer handlers skip their work while idle() reports the agent busy. Settings need
 * a password and end with Reset.
 */
#include "MainWindow.h"

#include "HistoryWindow.h"
#include "PasswordWindows.h"
#include "SettingsWindow.h"
#include "Skin.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "intake/AgentCore.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>

namespace ui {

namespace {

// Device and reader codes that send passes to every ReqCmd it makes.
constexpr int kFB = 0xFB, kReader = 0x11;
// Job codes sent through send: the id request, the integrity check and the reader setup.
constexpr int kJobIds = 0x02, kJobIntegrity = 0x30, kJobSetup = 0x34;

// Draws the 32x32 tray icon at runtime as a blue rounded square with a bold white letter.
QIcon TrayIcon()
{
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setBrush(QColor(0x1f, 0x4e, 0x8c));
    g.setPen(Qt::NoPen);
    g.drawRoundedRect(2, 2, 28, 28, 6, 6);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setBold(true);
    f.setPixelSize(20);
    g.setFont(f);
    g.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("O"));
    return QIcon(p);
}

} // namespace

// The window has a fixed 389x234 size and every child sits at an absolute geometry, so resizing
// one control means checking its neighbours.
MainWindow::MainWindow(Modules& modules)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint), m_m(modules)
{
    setObjectName(QStringLiteral("TFSTART"));
    setWindowTitle(QStringLiteral("Orvantis"));
    setFixedSize(389, 234);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // Each label gets an object name, so code can find it with findChild.
    auto label = [this](const char* name, QRect r, bool bold = false) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(r);
        if (bold) {
            QFont f = l->font();
            f.setBold(true);
            f.setPointSize(12);
            l->setFont(f);
        }
        return l;
    };
    config::TGV& gv = *m_m.gv;
    m_title = label("lb_Title", QRect(12, 8, 365, 24), true);
    m_title->setText(QStringLiteral("Orvantis 3.0  Ver ") + Q(gv.VersionInfo[2]));
    m_sw = label("lb_SwAuth", QRect(12, 36, 365, 18));
    m_sw->setText(QStringLiteral("S/W 식별:") + Q(gv.SoftwareId));
    m_hw = label("lb_HwAuth", QRect(12, 56, 365, 18));
    // The integrity lines are 18 px apart (y = 76, 94, 112), and the status line below them starts
    // at 134.
    for (int i = 0; i < 3; ++i) {
        const char* names[] = {"lb_Integrity1", "lb_Integrity2", "lb_Integrity3"};
        m_integrity[static_cast<size_t>(i)] = label(names[i], QRect(12, 76 + i * 18, 365, 18));
    }
    m_status = label("lb_Status", QRect(12, 134, 365, 20));
    m_status->setStyleSheet(QStringLiteral("color:#1f4e8c;"));
    m_status->setText(QStringLiteral("Pexa Adsl G/W 조회 중..."));
    // Fills the id labels and records the values shown, which HwIdTick compares against.
    showIds();

    auto button = [this](const char* name, const QString& text, QRect r, std::function<void()> f) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(r);
        QObject::connect(b, &QPushButton::clicked, this, std::move(f));
        return b;
    };
    button("BT_RESET", QStringLiteral("초 기 화"), QRect(12, 162, 88, 30), [this] { Reset(); });
    button("BT_INTEGRITY", QStringLiteral("무결성 채크"), QRect(106, 162, 88, 30),
           [this] { IntegrityCheck(); });
    button("BT_SETUP", QStringLiteral("설    정"), QRect(200, 162, 88, 30), [this] { OpenSettings(); });
    button("BT_CLOSE", QStringLiteral("닫    기"), QRect(294, 162, 83, 30), [this] { hide(); });
    m_history = button("BT_HISTORY", QStringLiteral("거래내역조회"), QRect(12, 198, 365, 28),
                       [this] { OpenHistory(); });
    // DISP_HISTORY_YN is read only here, so the button's visibility does not follow later changes
    // to the setting.
    m_history->setVisible(gv.SettingValue("DISP_HISTORY_YN") == "Y");

    // SetStatus restarts this one-shot timer on every call, so "대기중" appears one second after the
    // last message.
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setInterval(1000);
    QObject::connect(&m_statusTimer, &QTimer::timeout, this,
                     [this] { m_status->setText(QStringLiteral("대기중")); });
    m_hwTimer.setInterval(2000);
    QObject::connect(&m_hwTimer, &QTimer::timeout, this, [this] { HwIdTick(); });
    m_integrityTimer.setSingleShot(true);
    m_integrityTimer.setInterval(5000);
    QObject::connect(&m_integrityTimer, &QTimer::timeout, this, [this] { IntegrityTimeout(); });
    m_readerTimer.setInterval(2000);
    QObject::connect(&m_readerTimer, &QTimer::timeout, this, [this] { ReaderSetupTick(); });

    // Replaceable hooks; runModal casts its argument, so the widget passed must be a QDialog.
    warn = [this](const QString& t) { QMessageBox::warning(this, windowTitle(), t); };
    runModal = [](QWidget* w) { static_cast<QDialog*>(w)->exec(); };

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(TrayIcon(), this);
        m_tray->setToolTip(QStringLiteral("Orvantis 3.0"));
        auto* menu = new QMenu(this);
        menu->addAction(QStringLiteral("화면표시(&S)"), this, [this] {
            show();
            raise();
        });
        menu->addAction(QStringLiteral("끝내기(&E)"), qApp, &QCoreApplication::quit);
        m_tray->setContextMenu(menu);
        // Only a double click shows the window; other activation reasons are ignored.
        QObject::connect(m_tray, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason r) {
                             if (r == QSystemTrayIcon::DoubleClick)
                                 show();
                         });
        m_tray->show();
    }
}

MainWindow::~MainWindow()
{
    if (m_tray)
        m_tray->hide();
}

void MainWindow::closeEvent(QCloseEvent* e)
{
    // Closing only hides the window; "끝내기" ends the program.
    e->ignore();
    hide();
}

// Two quick calls leave the second text visible for a full second before it reverts.
void MainWindow::SetStatus(const QString& text)
{
    m_status->setText(text);
    m_statusTimer.start();
}

// A supplied busy callback decides alone; without one, the agent counts as idle when there is no
// core or its processor is not busy.
bool MainWindow::idle() const
{
    // A command of the timers would clear the reply an input step waits for.
    if (m_m.busy)
        return !m_m.busy();
    return !m_m.core || !m_m.core->Proc().Busy();
}

// Returns -1 when there is no device, otherwise ReqCmd's result; the error text is dropped.
int MainWindow::send(int jcd, const std::string& data)
{
    if (!m_m.io)
        return -1;
    std::string error;
    return m_m.io->ReqCmd(kFB, kReader, error, data, jcd);
}

void MainWindow::showIds()
{
    const config::TerminalIds ids = m_m.gv->Terminal().Copy();
    QString hw = QStringLiteral("H/W 식별:");
    for (const auto& v : ids.HwId)
        hw += Q(v) + QLatin1Char(' ');
    m_hw->setText(hw);
    // HwIdTick redraws only when the ids differ from these stored values.
    m_shownHw = ids.HwId;
    const char* captions[] = {"무결성 1 : ", "무결성 2 : ", "무결성 3 : "};
    for (size_t i = 0; i < 3; ++i)
        m_integrity[i]->setText(QString::fromUtf8(captions[i]) + Q(ids.IntegrityCheck[i]));
    m_shownIntegrity = ids.IntegrityCheck;
}

// Clearing HwId makes the next HwIdTick find all three ids empty and request them again.
void MainWindow::Reset()
{
    SetStatus(QStringLiteral("초기화 합니다..."));
    if (m_m.core) {
        m_m.core->Reset(); // logs "Initialize", restarts the HTTP server, resets the terminal
        CheckHttp();
    }
    SetStatus(QStringLiteral("대기중 ..."));
    m_m.gv->Terminal().Write()->HwId = {};
    showIds();
    m_hwTimer.start();
}

// Runs only when a core exists and its HTTP server is inactive. The box is modeless, has no parent
// and deletes itself on close, so every failing call opens a new box.
void MainWindow::CheckHttp()
{
    if (!m_m.core || m_m.core->Http().Active())
        return;
    // The agent keeps serving its socket without the HTTP server.
    const std::string port = m_m.gv->SettingValue("HTTP_PORT");
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(),
                                QStringLiteral("HTTP 서버를 시작할 수 없습니다. (PORT ") + Q(port) +
                                    QStringLiteral(")"),
                                QMessageBox::Ok, nullptr);
    box->setObjectName(QStringLiteral("HttpError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// Order at startup: report an HTTP failure, start id polling, then start the reader setup when it
// is enabled.
void MainWindow::FirstRun()
{
    CheckHttp();
    m_hwTimer.start();
    StartReaderSetup();
}

// Every two seconds, busy ticks are skipped. While all three hardware ids are empty, the tick only
// requests them. Once an id is present, the labels are redrawn on change, and a check starts when
// all integrity entries are empty and none is pending.
void MainWindow::HwIdTick()
{
    if (!idle())
        return; // resumes when the agent is idle
    const config::TerminalIds ids = m_m.gv->Terminal().Copy();
    if (ids.HwId[0].empty() && ids.HwId[1].empty() && ids.HwId[2].empty()) {
        send(kJobIds, {});
        return;
    }
    if (ids.HwId != m_shownHw || ids.IntegrityCheck != m_shownIntegrity)
        showIds();
    if (ids.IntegrityCheck[0].empty() && ids.IntegrityCheck[1].empty() && ids.IntegrityCheck[2].empty() &&
        !m_integrityTimer.isActive())
        IntegrityCheck();
}

void MainWindow::IntegrityCheck()
{
    if (!idle())
        return;
    // IntegrityTimeout compares against this snapshot, taken before the request.
    m_integrityCopy = m_m.gv->Terminal().Copy().IntegrityCheck;
    send(kJobIntegrity, {});
    m_integrityTimer.start();
}

// If nothing changed within five seconds, the history shifts down. For example, [A, B, C] becomes
// [time + " : 무결성 미수신", A, B] and C is dropped. The write access ends with the inner block, before
// showIds takes its own copy.
void MainWindow::IntegrityTimeout()
{
    {
        auto ids = m_m.gv->Terminal().Write();
        if (ids->IntegrityCheck == m_integrityCopy) {
            const std::string when =
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")).toStdString();
            ids->IntegrityCheck[2] = ids->IntegrityCheck[1];
            ids->IntegrityCheck[1] = ids->IntegrityCheck[0];
            ids->IntegrityCheck[0] = when + Cp(QStringLiteral(" : 무결성 미수신"));
        }
    }
    showIds();
}

void MainWindow::StartReaderSetup()
{
    const config::SetupValues s = m_m.gv->SetupCopy();
    // Setup runs only when TIT_YN or TIT_MOTOR_YN is "Y".
    if (s.TIT_YN != "Y" && s.TIT_MOTOR_YN != "Y")
        return;
    m_readerTick = 0;
    m_readerTimer.start();
}

// Two steps on two ticks: the wait-unlock setting first, then the read-unlock setting, after which
// the timer stops. m_readerTick advances only after a send, so a busy tick retries the same step;
// with an idle agent, the sends go out two and four seconds after the start.
void MainWindow::ReaderSetupTick()
{
    if (!idle())
        return; // the same tick again when the agent is idle
    const config::SetupValues s = m_m.gv->SetupCopy();
    if (m_readerTick == 0) {
        send(kJobSetup, s.TIT_WAIT_UNLOCK_YN == "Y" ? "071" : "070");
        m_readerTick = 1;
        return;
    }
    send(kJobSetup, s.TIT_READ_UNLOCK_YN == "Y" ? "081" : "080");
    m_readerTimer.stop();
}

void MainWindow::OpenSettings()
{
    // Cancelling the password dialog returns silently; a wrong password shows a warning.
    TFPass pass(this, Q(m_m.gv->SettingValue("INIT_PASS_WD")));
    if (pass.exec() != QDialog::Accepted)
        return;
    if (!m_m.gv->CheckPassword(Cp(pass.text()))) {
        warn(QStringLiteral("비밀번호가 다릅니다"));
        return;
    }
    SettingsServices svc;
    svc.downShop = m_m.downShop;
    intake::AgentCore* core = m_m.core;
    config::TGV* gv = m_m.gv;
    // The services capture core, gv and io by value, not this; 8090 is the fallback port passed
    // with HTTP_PORT.
    svc.restartHttp = [core, gv] {
        if (!core)
            return;
        core->Http().HTTPServerStop();
        core->Http().HTTPServerStart(common::StrToIntTrim(gv->SettingValue("HTTP_PORT"), 8090));
    };
    device::TIODM* io = m_m.io;
    svc.closeDevice = [io] {
        if (io)
            io->PexaPosV().Close();
    };
    svc.resetDevice = [io] {
        if (io)
            io->Reset();
    };
    // The error text of this request is dropped.
    svc.unionPayPinDownload = [io] {
        if (!io)
            return;
        io->Reset();
        io->PexaPosV().setUseDevice(5);
        std::string error;
        io->ReqCmd(0xD3, 0, error, {}, 0);
    };
    // The window stays hidden while the parentless settings dialog runs, and it returns only if it
    // was visible before.
    const bool wasVisible = isVisible();
    hide();
    {
        // The inner scope destroys the dialog before the window reappears and Reset restarts the
        // core and id polling.
        TFSET01 settings(*m_m.gv, std::move(svc), nullptr);
        runModal(&settings);
    }
    if (wasVisible)
        show();
    Reset();
}

void MainWindow::OpenHistory()
{
    // The history dialog is modal on this window and is destroyed when exec returns.
    TFHistory history(*m_m.gv, m_m.requestPort, this);
    history.exec();
}

} // namespace ui
