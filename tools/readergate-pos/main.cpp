// readergate-pos: sends one reader frame to the reader gateway's UDP port and
// prints every datagram that comes back on the copy port, as hexadecimal.

#include "common/frames.h"
#include "common/text.h"
#include "device/CardRecords.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written to stderr both for --help (exit 0) and for bad arguments (exit 2).
void usage()
{
    std::fputs("usage: readergate-pos [--to PORT] [--listen PORT] [--wait MS] [--count N]\n"
               "                      (--hex HEX | --cmd XX [--gcd XX --jcd XX] [--data TEXT])\n"
               "  --to      the gateway's UDP_RCVPORT (default 5000)\n"
               "  --listen  the gateway's UDP_SNDPORT, where reader frames come back (default 5001)\n"
               "  --wait    how long to wait for frames after the last one (default 3000 ms)\n"
               "  --count   stop after N frames (default: wait only)\n"
               "  --hex     the whole frame as hexadecimal\n"
               "  --cmd     build a frame: CMD, for FB with GCD and JCD, then the data\n",
               stderr);
}

int hexByte(const std::string& s)
{
    // strtol parses hex and stops at the first non-hex character, so text with no hex digits gives
    // 0. Only the low byte is kept: "1FB" gives 0x1FB & 0xFF = 0xFB.
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 16)) & 0xFF;
}

} // namespace

int main(int argc, char** argv)
{
    // A count of 0 means the tool does not stop after a number of frames, only after the wait runs
    // out.
    int to = 5000, listen = 5001, waitMs = 3000, count = 0;
    std::string hex, data;
    int cmd = -1, gcd = 0, jcd = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value gives an empty string. "--to" as the last argument therefore becomes
        // port 0 and fails the range check below.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--to")
            to = std::atoi(next().c_str());
        else if (a == "--listen")
            listen = std::atoi(next().c_str());
        else if (a == "--wait")
            waitMs = std::atoi(next().c_str());
        else if (a == "--count")
            count = std::atoi(next().c_str());
        else if (a == "--hex")
            hex = next();
        else if (a == "--cmd")
            cmd = hexByte(next());
        else if (a == "--gcd")
            gcd = hexByte(next());
        else if (a == "--jcd")
            jcd = hexByte(next());
        else if (a == "--data")
            data = next();
        else if (a == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    std::string frame;
    // --hex takes precedence over --cmd; spaces in it are removed before conversion.
    if (!hex.empty()) {
        frame = common::HexToBytes(common::RemoveChar(hex, ' '));
    } else if (cmd >= 0) {
        std::string body;
        // Only for command 0xFB are the GCD and JCD bytes put in front of the data.
        if (cmd == 0xFB) {
            body.push_back(static_cast<char>(gcd));
            body.push_back(static_cast<char>(jcd));
        }
        frame = common::BuildFrameP0(std::string(1, static_cast<char>(cmd)), body + data);
    }
    // A frame is required, and the ports must be in range. A listen port of 0 passes, and bind
    // then lets the system choose a port.
    if (frame.empty() || to <= 0 || to > 65535 || listen < 0 || listen > 65535) {
        usage();
        return 2;
    }

    // Reader frames come back to the loopback copy port.
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(listen));
    if (::bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "readergate-pos: cannot listen on 127.0.0.1:%d: %s\n", listen,
                     std::strerror(errno));
        return 3;
    }
    sockaddr_in gate{};
    gate.sin_family = AF_INET;
    gate.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gate.sin_port = htons(static_cast<uint16_t>(to));
    // The frame is sent from the bound socket, so it leaves from the listen port, the same port
    // where replies are read.
    if (::sendto(in, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&gate), sizeof gate) < 0) {
        std::fprintf(stderr, "readergate-pos: cannot send: %s\n", std::strerror(errno));
        return 3;
    }
    std::printf("SENT %s\n", common::BytesToHex(frame).c_str());
    std::fflush(stdout);
    int got = 0;
    for (;;) {
        pollfd p{in, POLLIN, 0};
        // The wait starts over after each datagram, so the tool stops waitMs after the last one. A
        // timeout (0) or an error (-1) ends the loop.
        if (::poll(&p, 1, waitMs) != 1)
            break;
        // recv truncates a UDP datagram longer than the buffer, so at most 10000 bytes of each are
        // shown.
        char buf[10000];
        const ssize_t n = ::recv(in, buf, sizeof buf, 0);
        // An empty datagram or a receive error also ends the loop.
        if (n <= 0)
            break;
        const std::string bytes(buf, static_cast<size_t>(n));
        // A NAK instead of a frame: the reader never took the frame.
        // Card numbers and track data are masked as the programs' logs mask them.
        std::printf("%s %s\n", bytes == "\x15\x15\x15" ? "FAILED" : "RECV",
                    device::MaskedHexForLog(bytes).c_str());
        std::fflush(stdout);
        // got counts every datagram, including FAILED ones.
        if (count > 0 && ++got >= count)
            break;
    }
    ::close(in);
    // Exit 1 only when a count was asked for and nothing arrived; any received datagram, or no
    // count, gives 0.
    return got > 0 || count == 0 ? 0 : 1;
}
