#pragma once
// Writes a firmware image to the reader's loader over a serial port of its
// own: the entry frame FB 11 06, the start packet, one data packet per 256
// bytes, the end packet; success only after the loader's final answer.

#include <QObject>
#include <QString>
#include <QTimer>

#include <string>

class QSerialPort;

namespace readergate {

class Upgrader final : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        int answerTimeoutMs = 5000; // each answer of the loader
        int finalTimeoutMs = 10000; // the answer to the end packet (the loader writes its flash)
        int packetGapMs = 5;
        int endGapMs = 200;
    };
    enum class State { Idle, EntrySent, Blocks, EndSent, Done };

    Upgrader(std::string image, int port, int speed, Options options, QObject* parent = nullptr);
    ~Upgrader() override;

    void start();
    void cancel();
    State state() const { return m_state; }
    int totalBytes() const { return static_cast<int>(m_image.size()); }

signals:
    void progress(int bytes);
    void finished(bool ok, const QString& text);

private:
    void onBytes();
    void sendNextBlock();
    void send(const std::string& bytes);
    void fail(const QString& text);
    void armTimer(int ms);

    std::string m_image;
    int m_portNo;
    int m_speed;
    Options m_opt;
    QSerialPort* m_port;
    QTimer m_timer;
    State m_state = State::Idle;
    std::string m_buffer;
    bool m_ackSeen = false;
    uint32_t m_block = 0;
    size_t m_sent = 0;
};

} // namespace readergate
