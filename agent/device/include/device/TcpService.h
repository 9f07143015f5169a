#pragma once
// The device link's optional TCP service: on loopback, one protocol-0 frame
// per read from each client is taken as a terminal reply and answered ACK;
// anything else is answered NAK, fewer than 8 bytes close the connection.
// The agent never switches it on. Main thread.

#include <QObject>

#include <cstdint>
#include <functional>
#include <string_view>

class QTcpServer;

namespace device {

class TcpService final : public QObject
{
public:
    explicit TcpService(QObject* parent = nullptr);
    ~TcpService() override;

    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    bool active() const;
    void setActive(bool active);
    uint16_t boundPort() const; // the port actually bound (port 0 picks a free one)

    // A frame a client sent.
    std::function<void(std::string_view frame)> OnFrame;

private:
    void onClient();

    QTcpServer* m_server = nullptr;
    int m_port = 0;
};

} // namespace device
