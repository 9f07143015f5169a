/*
 * Owns the reader's serial port, feeds each batch of received bytes through a Receiver, and
 * re-emits its events as acknowledged or frameReceived signals, or reports lost. A single-shot
 * timer bounds how long a partial frame may wait, and on expiry the Receiver drops it. setPort
 * only records the port and speed, which take effect at the next reopen, and write reopens a
 * closed port by itself. Raw batches and event payloads are wiped once handed on.
 */
#include "readergate/ReaderLink.h"

#include "common/wipe.h"
#include "platform/comports.h"

#include <QSerialPort>

namespace readergate {

ReaderLink::ReaderLink(const GateLog& log, int frameTimeoutMs, QObject* parent)
    : QObject(parent), m_log(log), m_port(new QSerialPort(this))
{
    m_port->setReadBufferSize(16384);
    connect(m_port, &QSerialPort::readyRead, this, &ReaderLink::onBytes);
    connect(m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        // A USB adapter pulled out: the serial layer reports the port gone.
        if (e == QSerialPort::ResourceError && m_port->isOpen()) {
            m_port->close();
            // The partial buffer is discarded so that bytes from before the loss cannot join a
            // later frame.
            m_rx.reset();
            emit lost();
        }
    });
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setInterval(frameTimeoutMs);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        std::vector<RxEvent> events;
        m_rx.expire(events);
        handle(events);
    });
}

ReaderLink::~ReaderLink() = default;

void ReaderLink::setPort(int port, int speed)
{
    m_portNo = port;
    m_speed = speed;
}

bool ReaderLink::isOpen() const
{
    return m_port->isOpen();
}

void ReaderLink::close()
{
    m_frameTimer.stop();
    if (m_port->isOpen())
        m_port->close();
    m_rx.reset();
}

bool ReaderLink::reopen()
{
    // Closing first stops the frame timer and empties the Receiver, so a reopen never resumes a
    // half-read frame. A port number of zero or less returns false with no status and no log.
    close();
    if (m_portNo <= 0)
        return false;
    const std::string device = m_portNo <= 256 ? platform::com::devicePath(m_portNo) : std::string();
    bool ok = false;
    // Port numbers above 256 get no device path and land here too; the failure is then also
    // reported as "Port Reopen Fail!" below.
    if (device.empty() || m_speed <= 0) {
        emit status(QStringLiteral("Port not exist  "));
        m_log.f("[%s][Port not exist ][%d]", TimeOfDay().c_str(), m_portNo);
    } else {
        m_port->setPortName(QString::fromStdString(device));
        ok = m_port->setBaudRate(m_speed) && m_port->open(QIODevice::ReadWrite);
        if (!ok && m_port->isOpen())
            m_port->close();
    }
    emit status(ok ? QStringLiteral("Port Reopen !") : QStringLiteral("Port Reopen Fail!"));
    m_log.f("[%s][Port Reopen    ][COM%d][%s]", TimeOfDay().c_str(), m_portNo, ok ? "Succ" : "Fail");
    if (ok)
        emit opened();
    return ok;
}

bool ReaderLink::write(std::string_view bytes)
{
    // A configured but closed port is reopened once; if that fails, the write returns false.
    if (!m_port->isOpen() && m_portNo > 0)
        reopen();
    if (!m_port->isOpen())
        return false;
    const qint64 n = m_port->write(bytes.data(), static_cast<qint64>(bytes.size()));
    // A short write is treated like a lost port: the link is closed and lost is emitted.
    if (n != static_cast<qint64>(bytes.size())) {
        m_log.f("[%s][SendData Except][%s]", TimeOfDay().c_str(),
                m_port->errorString().toStdString().c_str());
        close();
        emit lost();
        return false;
    }
    return true;
}

void ReaderLink::onBytes()
{
    QByteArray bytes = m_port->readAll();
    std::vector<RxEvent> events;
    m_rx.feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), events);
    common::WipeBuffer(bytes.data(), static_cast<size_t>(bytes.size()));
    // With no frame pending the timer is stopped. A frame spread over several batches that yield
    // no events keeps its first deadline, so the whole frame must arrive within frameTimeoutMs.
    if (m_rx.inFrame()) {
        // A frame that began in this batch gets the whole time of its own.
        if (!m_frameTimer.isActive() || !events.empty())
            m_frameTimer.start();
    } else {
        m_frameTimer.stop();
    }
    handle(events);
}

void ReaderLink::handle(std::vector<RxEvent>& events)
{
    for (RxEvent& e : events) {
        switch (e.kind) {
        case RxEvent::Kind::Ack:
        case RxEvent::Kind::Nak:
            emit acknowledged(e.kind == RxEvent::Kind::Ack);
            break;
        case RxEvent::Kind::Frame:
            emit frameReceived(QByteArray(e.bytes.data(), static_cast<qsizetype>(e.bytes.size())));
            break;
        case RxEvent::Kind::Dropped:
            // Only drops that begin with STX, that is a partial or rejected frame, are logged;
            // stray bytes are dropped silently.
            if (e.bytes.size() > 0 && e.bytes[0] == '\x02')
                m_log.f("[%s][Frame Dropped  ][%zu]", TimeOfDay().c_str(), e.bytes.size());
            break;
        }
        // Each payload is wiped after its signal, since frameReceived carries its own QByteArray
        // copy.
        common::WipeString(e.bytes);
    }
}

} // namespace readergate
