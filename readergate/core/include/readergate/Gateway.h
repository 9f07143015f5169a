#pragma once
// The reader gateway without its windows: the POS link (window messages and
// UDP), the message queue worked off one frame at a time with the reader's
// acknowledgement, the reader link, the registry announcement, the log and
// the keep-alive. Everything runs on the thread that owns the object; the
// message bus hands its messages over to it.

#include "readergate/GateLog.h"
#include "readergate/ReaderInfo.h"
#include "readergate/ReaderLink.h"
#include "readergate/Settings.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QUdpSocket;

namespace platform::winmsg {
class Window;
struct Message;
} // namespace platform::winmsg
namespace platform::com {
class PortWatcher;
}

namespace readergate {

struct GatewayOptions
{
    std::string home;          // program folder ("Option.ini", "Log\", "UPGRADE.BIN")
    int ackTimeoutMs = 2000;   // wait for the reader's ACK or NAK
    int tries = 3;             // writes of one POS frame without an acknowledgement, in all
    size_t queueCap = 64;      // queued frames; past it the oldest is dropped
    int frameTimeoutMs = 3000; // a frame from the reader must complete within this
    int keepAliveMs = 3000;    // quiet time before a keep-alive (USB cable)
    int openTickMs = 1000;     // one tick of the opening countdown ("S_OPENDELAY" seconds)
    int watchMs = 500;         // how often plug and unplug are looked for
};

class Gateway final : public QObject
{
    Q_OBJECT
public:
    static constexpr uint32_t kCopyFailed = 12; // dwData of "the reader did not take the frame"

    explicit Gateway(GatewayOptions options, QObject* parent = nullptr);
    ~Gateway() override;

    // Window, registry, log "Program Start", settings, first initialisation.
    bool start(std::string* error = nullptr);
    // Log "Program End", settings and registry values of exit, port closed.
    void shutdown();
    // "초기화": settings again, labels, the port reopened shortly, UDP.
    void initialise();
    // Stops the keep-alive and closes the port (settings, upgrade, stop message).
    void stopLink();
    // "연결확인": F6 to the reader; connectionChecked tells the outcome.
    void connectionCheck();
    // A frame from the POS side (tests and the UDP tool use it directly too).
    void enqueue(std::string frame, bool fromUdp);

    const Settings& settings() const { return m_settings; }
    const ReaderInfo& info() const { return m_info; }
    const std::string& home() const { return m_opt.home; }
    uint32_t windowHandle() const;
    uint32_t posWindow() const { return m_pos.load(); }
    uint16_t udpReceivePort() const;
    size_t queued() const { return m_queue.size(); }
    bool portOpen() const { return m_link.isOpen(); }
    const GateLog& log() const { return m_log; }

signals:
    void statusText(const QString& text);
    void infoChanged();
    void portLabels(const QString& com, const QString& baud, const QString& cable);
    void connectionChecked(bool ok);
    void frameToPos(const QByteArray& frame);
    void queueIdle();

private:
    struct Item
    {
        std::string frame;
        bool pos = true;  // from the POS side (failures reported there)
        bool udp = false; // came by UDP
        int tries = 0;
        std::function<void(bool)> done;
    };

    int32_t onWindowMessage(const platform::winmsg::Message& m);
    void onCopyData(uint32_t sender, uint32_t dwData, uint32_t cbData, std::string data);
    void registerPos(uint32_t hwnd);
    void push(Item item);
    void pump();
    void finishFront(bool ok);
    void onAckTimeout();
    void onAcknowledged(bool ack);
    void onReaderFrame(const QByteArray& frame);
    void onHardwareInfo(const std::string& data);
    void toPos(const std::string& frame);
    void reportFailure(const Item& item);
    void onOpenTick();
    void onKeepAlive();
    void onPortEvent(int port, bool arrived);
    void startUdp();
    void onUdp();
    void status(const QString& text);
    void typeText(const std::string& text);
    bool regSet(const char* key, const char* name, const std::string& value);

    GatewayOptions m_opt;
    GateLog m_log;
    Settings m_settings;
    ReaderInfo m_info;
    ReaderLink m_link;
    std::unique_ptr<platform::winmsg::Window> m_window;
    std::unique_ptr<platform::com::PortWatcher> m_watcher;
    QUdpSocket* m_udp = nullptr;
    std::atomic<uint32_t> m_pos{0};

    std::deque<Item> m_queue;
    bool m_inFlight = false;
    QTimer m_ackTimer;
    QTimer m_retryTimer; // a closed port is tried again after a second
    QTimer m_lostTimer;  // a port lost by unplugging is looked for every second

    int m_countdown = 1; // tag of the opening timer
    QTimer m_openTimer;
    bool m_runFlag = false; // keep-alive
    bool m_logAck = false;
    QTimer m_keepAlive;
    bool m_started = false;
};

} // namespace readergate
