#pragma once
// The serial port to the card reader: open, close, reopen, write, and the
// receiver with its frame timer. Checked frames and acknowledgements go out
// as signals; what they mean is the gateway's business.

#include "readergate/GateLog.h"
#include "readergate/Receiver.h"

#include <QObject>
#include <QTimer>

#include <string>
#include <string_view>

class QSerialPort;

namespace readergate {

class ReaderLink final : public QObject
{
    Q_OBJECT
public:
    ReaderLink(const GateLog& log, int frameTimeoutMs, QObject* parent = nullptr);
    ~ReaderLink() override;

    void setPort(int port, int speed);
    int port() const { return m_portNo; }
    int speed() const { return m_speed; }
    bool isOpen() const;
    // Closes the port when open and opens it again; logs "Port Reopen".
    // With port number 0 the port stays closed. Result: the port is open.
    bool reopen();
    void close();
    // Writes the bytes; a closed port with a number set is reopened first.
    // False when the port is closed or the write failed.
    bool write(std::string_view bytes);

signals:
    void frameReceived(const QByteArray& frame);
    void acknowledged(bool ack); // ACK true, NAK false
    void opened();
    void lost(); // the serial layer closed the port (device gone)
    void status(const QString& text);

private:
    void onBytes();
    void handle(std::vector<RxEvent>& events);

    const GateLog& m_log;
    QSerialPort* m_port = nullptr;
    Receiver m_rx;
    QTimer m_frameTimer;
    int m_portNo = 0;
    int m_speed = 0;
};

} // namespace readergate
