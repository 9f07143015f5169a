/*
 * Builds the settings dialog from the values Settings::Load reads out of the home folder, lists
 * the system's serial ports, and writes every field back through WriteSetting only when save is
 * pressed, then accepts. The opening-delay group and the auto and USB-reset boxes are created
 * hidden; Ctrl+F12 is the only way to show the delay group, and the hidden boxes still carry their
 * loaded values into a save. Key presses reach handleKey from keyPressEvent and from an event
 * filter on the children, so Return moves focus, Escape closes and the arrows are swallowed.
 */
#include "TFSET01.h"

#include "common/sysinfo.h"
#include "readergate/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
// The captions are written as UTF-8 bytes, so they are converted explicitly.
QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}
QString s(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

TFSET01::TFSET01(std::string home, QWidget* parent) : QDialog(parent), m_home(std::move(home))
{
    setObjectName(QStringLiteral("TFSET01"));
    setWindowTitle(u("환경 설정 "));
    const readergate::Settings set = readergate::Settings::Load(m_home);

    auto* grid = new QGridLayout(this);
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    m_port = new QComboBox(this);
    named(m_port, "CB_S_PORT");
    std::vector<std::string> ports;
    common::ListSerialPorts(ports);
    for (const std::string& p : ports)
        m_port->addItem(s(p));
    // The stored port is matched by its decimal text; when it is not listed, the first entry is
    // chosen instead.
    const int stored = m_port->findText(QString::number(set.port));
    m_port->setCurrentIndex(stored >= 0 ? stored : 0);

    m_speed = new QComboBox(this);
    named(m_speed, "CB_S_SPEED");
    m_speed->addItems({QStringLiteral("57600"), QStringLiteral("115200")});
    // Any stored speed other than 115200 shows as 57600.
    m_speed->setCurrentIndex(set.speed == 115200 ? 1 : 0);

    m_cable = new QComboBox(this);
    named(m_cable, "CB_COMM_TYPE");
    m_cable->addItems({QStringLiteral("USB to Serial"), QStringLiteral("RS232")});
    // A stored USB flag selects index 0; on save, index 1 becomes "RS232" and every other index
    // "USB".
    m_cable->setCurrentIndex(set.usb ? 0 : 1);

    m_udp = new QCheckBox(u("사용"), this);
    named(m_udp, "CB_UDPYN");
    m_udp->setChecked(set.udp);
    // The fields show the stored ports, each in its own field.
    m_udpSend = new QLineEdit(QString::number(set.udpSendPort), this);
    named(m_udpSend, "EDT_UDP_SNDPORT");
    m_udpRecv = new QLineEdit(QString::number(set.udpRecvPort), this);
    named(m_udpRecv, "EDT_UDP_RCVPORT");

    m_delayGroup = new QGroupBox(u(" 포트 오픈 지연  "), this);
    named(m_delayGroup, "GB_OPENDELAY");
    auto* delayLayout = new QHBoxLayout(m_delayGroup);
    m_delay = new QLineEdit(QString::number(set.openDelay), m_delayGroup);
    named(m_delay, "EDT_OPENDELAY");
    auto* delayClose = new QPushButton(u("닫  기"), m_delayGroup);
    named(delayClose, "BT_DELAYCLOSE");
    delayLayout->addWidget(m_delay);
    delayLayout->addWidget(new QLabel(u("초 이후 포트 오픈 "), m_delayGroup));
    delayLayout->addWidget(delayClose);
    m_delayGroup->hide();

    m_auto = new QCheckBox(u("자동"), this);
    named(m_auto, "CB_S_AUTO");
    // Only the exact text "Y" checks the box; the same rule holds for the USB-reset box below.
    m_auto->setChecked(set.autoStart == "Y");
    m_auto->hide();
    m_usbReset = new QCheckBox(u("사용"), this);
    named(m_usbReset, "CB_USB_RESET");
    m_usbReset->setChecked(set.usbReset == "Y");
    m_usbReset->hide();

    auto* save = new QPushButton(u("저 장"), this);
    named(save, "BT_SAVE");
    auto* exit = new QPushButton(u("닫  기"), this);
    named(exit, "BT_EXIT");
    // Without auto-default, Return does not press a button; handleKey moves the focus instead.
    save->setAutoDefault(false);
    exit->setAutoDefault(false);

    int row = 0;
    grid->addWidget(new QLabel(u("포트"), this), row, 0);
    grid->addWidget(m_port, row++, 1);
    grid->addWidget(new QLabel(u("속도"), this), row, 0);
    grid->addWidget(m_speed, row++, 1);
    grid->addWidget(new QLabel(u("케이블"), this), row, 0);
    grid->addWidget(m_cable, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("UDP"), this), row, 0);
    grid->addWidget(m_udp, row++, 1);
    // Both port fields share one row, send on the left and receive on the right.
    grid->addWidget(m_udpSend, row, 0);
    grid->addWidget(m_udpRecv, row++, 1);
    grid->addWidget(m_delayGroup, row++, 0, 1, 2);
    grid->addWidget(save, row, 0);
    grid->addWidget(exit, row, 1);

    connect(save, &QPushButton::clicked, this, &TFSET01::BT_SAVEClick);
    connect(exit, &QPushButton::clicked, this, &TFSET01::BT_EXITClick);
    // This close button only hides the group; the dialog stays open.
    connect(delayClose, &QPushButton::clicked, m_delayGroup, &QWidget::hide);
    connect(m_udp, &QCheckBox::toggled, this, &TFSET01::CB_UDPYNClick);
    // Called once here because toggled fires only on a change, so the loaded flag must set the
    // first visibility and height.
    CB_UDPYNClick();
    // The window's keys win over its controls' own (a combo box would take the arrows).
    for (QWidget* w : findChildren<QWidget*>())
        w->installEventFilter(this);
}

// A key that handleKey takes is consumed here, before the control sees it; every other event goes
// on unchanged.
bool TFSET01::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (handleKey(key))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TFSET01::CB_UDPYNClick()
{
    m_udpSend->setVisible(m_udp->isChecked());
    m_udpRecv->setVisible(m_udp->isChecked());
    // The fixed height follows the fields' visibility: 329 with the port fields shown, 277
    // without.
    setFixedHeight(m_udp->isChecked() ? 329 : 277);
}

void TFSET01::BT_SAVEClick()
{
    using readergate::WriteSetting;
    // The text is empty when the system listed no ports.
    const std::string port = m_port->currentText().trimmed().toStdString();
    // With no serial port on the system the stored number stays.
    if (!port.empty())
        WriteSetting(m_home, "S_PORT", port);
    WriteSetting(m_home, "S_SPEED", m_speed->currentText().toStdString());
    WriteSetting(m_home, "COMM_TYPE", m_cable->currentIndex() == 1 ? "RS232" : "USB");
    WriteSetting(m_home, "UDP_YN", m_udp->isChecked() ? "Y" : "N");
    WriteSetting(m_home, "UDP_SNDPORT", m_udpSend->text().toStdString());
    WriteSetting(m_home, "UDP_RCVPORT", m_udpRecv->text().toStdString());
    WriteSetting(m_home, "S_OPENDELAY", m_delay->text().toStdString());
    // The hidden boxes are saved with their loaded state, so a save leaves them as they were.
    WriteSetting(m_home, "S_AUTO", m_auto->isChecked() ? "Y" : "N");
    WriteSetting(m_home, "S_USB_RESET", m_usbReset->isChecked() ? "Y" : "N");
    accept();
}

void TFSET01::BT_EXITClick()
{
    // With the delay group shown, the first Escape or close only hides it; the next one rejects
    // the dialog.
    if (m_delayGroup->isVisible())
        m_delayGroup->hide();
    else
        reject();
}

bool TFSET01::handleKey(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return and Enter move to the next control instead of activating a button.
        focusNextChild();
        return true;
    case Qt::Key_Escape:
        BT_EXITClick();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // The arrows are swallowed so a combo box cannot change its selection by them.
        return true;
    case Qt::Key_F12:
        // F12 without Ctrl is not handled and goes on.
        if (e->modifiers() & Qt::ControlModifier) {
            m_delayGroup->show();
            return true;
        }
        return false;
    default:
        return false;
    }
}

void TFSET01::keyPressEvent(QKeyEvent* e)
{
    // Keys that handleKey does not take get the dialog's own handling.
    if (!handleKey(e))
        QDialog::keyPressEvent(e);
}
