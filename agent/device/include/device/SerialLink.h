#pragma once
// The device link's serial port: the terminal on Windows port number n,
// which is the COM<n> link of the COM folder (platform/comports.h).
//
// A port whose device has gone (the terminal unplugged, its simulator
// stopped: reads and writes fail) or that is no longer the target of its
// COM link (the link removed, or pointing at another device) is dead: the
// link closes it and says so through `OnLost`, so the next reset opens the
// port again by its number instead of talking to nothing.
//
// Main thread only. Writing never blocks: the bytes go to the port's buffer
// and out through the event loop.

#include <QObject>

#include <functional>
#include <string>
#include <string_view>

class QSerialPort;

namespace device {

class SerialLink final : public QObject
{
public:
    explicit SerialLink(QObject* parent = nullptr);
    ~SerialLink() override;

    // Opens port `port` (its COM link) at `speed`: 0, or -1 with the error
    // text ("Check COM Port Num", "Check COM Port Speed : <speed>", or the
    // system's reason). Closes the port first when it is open.
    int open(int port, int speed, std::string& error);
    void close();
    bool isOpen() const;
    // True while the open port is still the device its COM link names.
    bool linkIntact() const;
    // Closes the port when it is open but dead; true when it was.
    bool dropIfDead();
    // Closes and opens the same port number again (a frame that never ended).
    void reopen();
    // Queues the bytes for the port: false when it is closed or dead.
    bool write(std::string_view bytes, std::string& error);
    // Discards the bytes received and not yet read.
    void discardInput();

    // Bytes that arrived (on the main thread, in order).
    std::function<void(std::string_view bytes)> OnBytes;
    // The port was found dead and closed; the reason for the log.
    std::function<void(const std::string& reason)> OnLost;

private:
    void lost(const std::string& reason);

    QSerialPort* m_port;
    int m_number = 0;
    int m_speed = 0;
    std::string m_device; // the COM link's target when it was opened
};

} // namespace device
