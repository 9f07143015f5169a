/*
 * Drives a firmware upgrade over its own serial port as a state machine. start opens the port and
 * sends the loader entry frame. An entry answer leads to the start packet, each block answer to
 * the next data block, and the last answer to the end packet and then the finish packet. Every
 * stage arms the single-shot timer, and its expiry fails the run. Packets go out after a gap
 * through QTimer::singleShot, and both fail and success close the port and emit finished.
 */
#include "readergate/Upgrader.h"

#include "readergate/Firmware.h"

#include "platform/comports.h"

#include <QSerialPort>

namespace readergate {

Upgrader::Upgrader(std::string image, int port, int speed, Options options, QObject* parent)
    : QObject(parent), m_image(std::move(image)), m_portNo(port), m_speed(speed), m_opt(options),
      m_port(new QSerialPort(this))
{
    connect(m_port, &QSerialPort::readyRead, this, &Upgrader::onBytes);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { fail(QStringLiteral("No answer from the reader")); });
}

Upgrader::~Upgrader()
{
    if (m_port->isOpen())
        m_port->close();
}

void Upgrader::armTimer(int ms)
{
    m_timer.start(ms);
}

void Upgrader::start()
{
    const std::string device =
        m_portNo > 0 && m_portNo <= 256 ? platform::com::devicePath(m_portNo) : std::string();
    if (!device.empty()) {
        m_port->setPortName(QString::fromStdString(device));
        // A failed setBaudRate or open leaves the port closed, which the check below reports as a
        // failure.
        if (!m_port->setBaudRate(m_speed) || !m_port->open(QIODevice::ReadWrite))
            m_port->close();
    }
    if (!m_port->isOpen()) {
        fail(QStringLiteral("PORT OPEN ERR !"));
        return;
    }
    m_buffer.clear();
    m_ackSeen = false;
    m_state = State::EntrySent;
    send(LoaderEntryFrame());
    armTimer(m_opt.answerTimeoutMs);
}

void Upgrader::cancel()
{
    // A run that is Idle or Done is left alone, so cancel adds no second finished.
    if (m_state != State::Idle && m_state != State::Done)
        fail(QStringLiteral("Cancelled"));
}

void Upgrader::send(const std::string& bytes)
{
    if (m_port->isOpen())
        m_port->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void Upgrader::fail(const QString& text)
{
    m_timer.stop();
    m_state = State::Idle;
    if (m_port->isOpen())
        m_port->close();
    emit finished(false, text);
}

void Upgrader::onBytes()
{
    m_buffer += m_port->readAll().toStdString();
    // The loop stops once a failure or a success leaves the state Idle or Done, even with bytes
    // still buffered.
    while (!m_buffer.empty() && m_state != State::Idle && m_state != State::Done) {
        size_t used = 0;
        const LoaderAnswer a = ClassifyLoaderAnswer(m_buffer, &used);
        if (a == LoaderAnswer::None) {
            // Wait for more of a frame or an answer; other bytes are noise.
            const bool maybe = m_buffer.size() < 4 || (m_buffer[0] == '\x02' && m_buffer.size() < 64);
            if (maybe)
                return;
            m_buffer.erase(0, 1);
            continue;
        }
        // Only the bytes the answer used are consumed; the rest are classified on the next pass.
        m_buffer.erase(0, used);
        switch (m_state) {
        case State::EntrySent:
            // A plain Ack changes nothing but the flag; the state advances only on a Frame or
            // Ready answer.
            if (a == LoaderAnswer::Ack) {
                m_ackSeen = true;
            } else if (a == LoaderAnswer::Frame || a == LoaderAnswer::Ready) {
                m_buffer.clear();
                m_state = State::Blocks;
                m_block = 0;
                m_sent = 0;
                armTimer(m_opt.answerTimeoutMs);
                // The start packet goes out after packetGapMs, while the answer timer is already
                // running.
                QTimer::singleShot(m_opt.packetGapMs, this, [this] { send(FirmwarePacket(kStartPacket)); });
            }
            break;
        case State::Blocks:
            if (a == LoaderAnswer::StartOk || a == LoaderAnswer::BlockOk) {
                sendNextBlock();
            } else if (a == LoaderAnswer::Ready) {
                fail(QStringLiteral("CheckErr"));
            } else if (a == LoaderAnswer::VerifyErr) {
                fail(QStringLiteral("VerifyErr"));
            }
            break;
        case State::EndSent:
            if (a == LoaderAnswer::EndOk) {
                m_timer.stop();
                send(FirmwarePacket(kFinishPacket));
                m_port->flush();
                // Done is set before the wait for the write, so the loop exits and a later cancel
                // does nothing.
                m_state = State::Done;
                m_port->waitForBytesWritten(1000);
                m_port->close();
                emit finished(true, QStringLiteral("FIRMWARE UPGRADE SUCCESS"));
            } else if (a == LoaderAnswer::Ready) {
                fail(QStringLiteral("CheckErr"));
            } else if (a == LoaderAnswer::VerifyErr) {
                fail(QStringLiteral("VerifyErr"));
            }
            break;
        default:
            break;
        }
    }
}

void Upgrader::sendNextBlock()
{
    // Once every byte has been sent, the end packet follows after endGapMs and is timed by
    // finalTimeoutMs.
    if (m_sent >= m_image.size()) {
        emit progress(static_cast<int>(m_image.size()));
        m_state = State::EndSent;
        armTimer(m_opt.finalTimeoutMs);
        QTimer::singleShot(m_opt.endGapMs, this, [this] {
            if (m_state == State::EndSent)
                send(FirmwarePacket(kEndPacket));
        });
        return;
    }
    // substr clamps the last block. With a 1024-byte payload size, a 2500-byte image goes out as
    // blocks 0, 1 and 2 of 1024, 1024 and 452 bytes. m_sent then reaches 3072, and the progress
    // reported is capped at 2500.
    const std::string packet =
        FirmwarePacket(kDataPacket, m_block++, std::string_view(m_image).substr(m_sent, kPacketPayload));
    m_sent += kPacketPayload;
    emit progress(static_cast<int>(std::min(m_sent, m_image.size())));
    armTimer(m_opt.answerTimeoutMs);
    // The packet is captured by value, and it is not sent if the run left Blocks during the gap.
    QTimer::singleShot(m_opt.packetGapMs, this, [this, packet] {
        if (m_state == State::Blocks)
            send(packet);
    });
}

} // namespace readergate
