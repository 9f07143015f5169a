/*
 * Listens on the loopback address for framed requests, passes each well-formed frame to OnFrame
 * and answers every read of at least 8 bytes with ACK or NAK.
 */
#include "device/TcpService.h"

#include "common/wipe.h"
#include "device/FrameCodec.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace device {

TcpService::TcpService(QObject* parent) : QObject(parent) {}

TcpService::~TcpService()
{
    OnFrame = nullptr;
    if (m_server)
        m_server->close();
}

bool TcpService::active() const
{
    return m_server && m_server->isListening();
}

uint16_t TcpService::boundPort() const
{
    return active() ? m_server->serverPort() : 0;
}

void TcpService::setActive(bool on)
{
    // Turning off closes the server but keeps the object; turning on creates it once and listens
    // only if not already listening. The result of listen is not checked, so boundPort is how a
    // caller sees whether it worked.
    if (!on) {
        if (m_server)
            m_server->close();
        return;
    }
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &TcpService::onClient);
    }
    if (!m_server->isListening())
        m_server->listen(QHostAddress::LocalHost, static_cast<quint16>(m_port));
}

void TcpService::onClient()
{
    // Takes every pending connection; each socket deletes itself once disconnected.
    while (QTcpSocket* s = m_server->nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
            // Each readyRead takes at most 4096 bytes as one whole frame: STX, then a two-byte
            // big-endian length, with total size length plus 4. For example, length bytes 0x00
            // 0x10 require exactly 20 bytes. Reads under 8 bytes disconnect, and any mismatch gets
            // NAK.
            QByteArray bytes = s->read(4096);
            const std::string_view b(bytes.constData(), static_cast<size_t>(bytes.size()));
            if (b.size() < 8) {
                s->disconnectFromHost();
                return;
            }
            const size_t declared =
                static_cast<unsigned char>(b[1]) * 256u + static_cast<unsigned char>(b[2]) + 4u;
            if (b[0] == kStx && declared == b.size()) {
                if (OnFrame)
                    OnFrame(b);
                s->write(kAck.data(), static_cast<qint64>(kAck.size()));
            } else {
                s->write(kNak.data(), static_cast<qint64>(kNak.size()));
            }
            // The received bytes are wiped after each read.
            common::WipeBuffer(bytes.data(), static_cast<size_t>(bytes.size()));
        });
    }
}

} // namespace device
