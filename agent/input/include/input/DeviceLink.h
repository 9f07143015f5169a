#pragma once
// What the input steps need from the card terminal: send a command, read the
// reply the device I/O module keeps, be told when a new one is stored, switch
// the outgoing route, and the pad-signing calls. `TiodmLink` puts the agent's
// device I/O module behind it; tests put a scripted link behind it.

#include <functional>
#include <string>
#include <string_view>

namespace input {

// The last reply of the terminal (CMD, GCD, JCD, RCD and data), or one the
// agent wrote itself (a number keyed on screen arrives as C5).
struct StoredReply
{
    int cmd = 0, gcd = 0, jcd = 0, rcd = 0;
    std::string data;    // the reply data
    std::string hexData; // upper-case hexadecimal of the data
    ~StoredReply();
    StoredReply() = default;
    StoredReply(const StoredReply&) = default;
    StoredReply& operator=(const StoredReply&) = default;
    bool Is(int c, int g, int j) const { return cmd == c && gcd == g && jcd == j; }
};

class DeviceLink
{
public:
    virtual ~DeviceLink() = default;

    // Clears the stored reply and sends the command: 0 when the terminal
    // acknowledged it, -1 with the error text otherwise.
    virtual int Send(int cmd, int gcd, std::string_view data, int jcd, std::string& error) = 0;
    virtual StoredReply Stored() const = 0;
    virtual void ClearStored() = 0;
    // Writes the stored reply as if the terminal had sent it (keyed numbers).
    virtual void SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data) = 0;
    // Called on the owning thread every time a reply is stored; one listener, unset with {}.
    virtual void SetReplyListener(std::function<void()> listener) = 0;
    // Re-opens the port when it should be open, route "all", stored reply cleared.
    virtual void Reset() = 0;
    // The step stopped waiting for the last command's reply (cancel, time-out):
    // a reply that still comes is not taken as the answer to the next command.
    virtual void AbandonCommand() {}

    // Outgoing routes (0 all; 1 serial, 2 reader gateway, 4 POS-program relay).
    virtual int UseDevice() const = 0;
    virtual void SetUseDevice(int value) = 0;

    // Card properties of the component for the last card read.
    virtual std::string RcvData() const = 0;
    virtual std::string RcvHexData() const = 0;
    virtual std::string Emv() const = 0;

    // Pad signing: starts it (0, or -1 with the device's error text).
    virtual int ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                         std::string_view screenCode, int amount) = 0;
    // The signature the link holds: data length, the record as dollar-hex,
    // the decrypted bitmap as dollar-hex.
    virtual int SignLen() const = 0;
    virtual std::string Sign() = 0;
    virtual std::string Bmp() const = 0;
};

} // namespace input
