/*
 * Wraps a QSerialPort opened by COM number: received bytes go out through OnBytes, and a port that
 * fails, or whose number now maps to another device path, is closed and reported once through
 * OnLost. open() records the number, speed and path, which linkIntact(), reopen() and the error
 * messages use later.
 */
#include "device/SerialLink.h"

#include "platform/comports.h"

#include <QSerialPort>

namespace device {

SerialLink::SerialLink(QObject* parent) : QObject(parent), m_port(new QSerialPort(this))
{
    m_port->setReadBufferSize(16384);
    connect(m_port, &QSerialPort::readyRead, this, [this] {
        const QByteArray bytes = m_port->readAll();
        if (!bytes.isEmpty() && OnBytes)
            OnBytes(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    });
    // A device that went away shows as a failing read or write (a
    // pseudo-terminal whose other end closed reads EIO); the port is dead.
    connect(m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        switch (e) {
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
        case QSerialPort::DeviceNotFoundError:
            // lost() closes the port first, so further errors on the now closed port are not
            // reported again.
            if (m_port->isOpen())
                lost(m_port->errorString().toStdString());
            break;
        default:
            break;
        }
    });
}

SerialLink::~SerialLink()
{
    // Cleared before closing, so nothing raised while closing reaches the owner during teardown.
    OnBytes = nullptr;
    OnLost = nullptr;
    if (m_port->isOpen())
        m_port->close();
}

// Returns 0 on success, or -1 with error set; any open port is closed first, and the stored
// number, speed and path change only on success.
int SerialLink::open(int port, int speed, std::string& error)
{
    if (m_port->isOpen())
        m_port->close();
    m_device.clear();
    // Only numbers 1 to 256 are looked up; an empty path is reported as a bad port number.
    const std::string device = port > 0 && port <= 256 ? platform::com::devicePath(port) : std::string();
    if (device.empty()) {
        error = "Check COM Port Num";
        return -1;
    }
    m_port->setPortName(QString::fromStdString(device));
    if (speed <= 0 || !m_port->setBaudRate(speed)) {
        error = "Check COM Port Speed : " + std::to_string(speed);
        return -1;
    }
    if (!m_port->open(QIODevice::ReadWrite)) {
        error = m_port->errorString().toStdString();
        return -1;
    }
    m_number = port;
    m_speed = speed;
    m_device = device;
    return 0;
}

void SerialLink::close()
{
    if (!m_port->isOpen())
        return;
    m_port->flush(); // what can go out without waiting
    m_port->close();
}

bool SerialLink::isOpen() const
{
    return m_port->isOpen();
}

bool SerialLink::linkIntact() const
{
    // False when the number now resolves to a different path than the one opened, as after a
    // device is replugged.
    return m_port->isOpen() && platform::com::devicePath(m_number) == m_device;
}

bool SerialLink::dropIfDead()
{
    if (!m_port->isOpen() || linkIntact())
        return false;
    lost("COM" + std::to_string(m_number) + " no longer links to " + m_device);
    return true;
}

void SerialLink::reopen()
{
    if (!m_port->isOpen())
        return;
    std::string error;
    // Reopens on the same number and speed; a failure is reported the same way as a lost port.
    if (open(m_number, m_speed, error) != 0 && OnLost)
        OnLost(error);
}

bool SerialLink::write(std::string_view bytes, std::string& error)
{
    // The device path is checked before writing, so a replugged device is reported lost rather
    // than written to.
    if (!m_port->isOpen() || dropIfDead()) {
        error = "Port Not Opened !";
        return false;
    }
    if (m_port->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) {
        error = m_port->errorString().toStdString();
        return false;
    }
    m_port->flush();
    if (!m_port->isOpen()) { // the write found the device gone
        error = "Port Not Opened !";
        return false;
    }
    return true;
}

void SerialLink::discardInput()
{
    if (m_port->isOpen())
        m_port->clear(QSerialPort::Input);
}

void SerialLink::lost(const std::string& reason)
{
    m_port->close();
    if (OnLost)
        OnLost(reason);
}

} // namespace device
