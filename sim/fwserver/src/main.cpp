// fwserver: plays the reader firmware upgrade server on loopback. Greets with
// six ENQ, checks the request and its LRC, answers with the block count and
// image size, sends the image in numbered blocks (each acknowledged by six
// ACK) and the end marker. Faults on demand for tests.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Set from the signal handler and read by the accept loop, whose 200 ms polls let it notice a stop
// soon.
std::atomic<bool> g_stop{false};
void onSignal(int)
{
    g_stop = true;
}

// Each fault except None and Slow changes one step of the exchange; Slow only adds pauses.
enum class Fault { None, EarlyClose, ShortBlock, WrongCount, Slow, NakGreeting, NoFirmware, BadBlockLrc };

struct Options
{
    std::string image;
    std::string bind = "127.0.0.1";
    // 0 lets the system pick the port, which main reports in the READY line.
    int port = 0;
    size_t blockSize = 1024;
    Fault fault = Fault::None;
    int delayMs = 0;
    std::string noFirmwareText = "NO FIRMWARE FOR THIS READER";
    int maxSeconds = 120;
    int connections = 0; // 0: serve until stopped
    std::string log;
};

// XOR of all bytes. The request, the answer and each block carry it over everything after STX up
// to and including ETX.
uint8_t lrc(std::string_view bytes)
{
    uint8_t x = 0;
    for (unsigned char b : bytes)
        x = static_cast<uint8_t>(x ^ b);
    return x;
}

// Opens, appends and closes for each line, so a test can read the log while the server still runs.
void note(const Options& o, const std::string& text)
{
    if (o.log.empty())
        return;
    if (std::FILE* f = std::fopen(o.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

// Loops over partial sends and returns false on any error or zero-byte send. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
bool sendAll(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `complete` says the buffer holds what is wanted, or the time is up.
template <typename Complete> bool readUntil(int fd, std::string& buf, Complete complete, int timeoutMs)
{
    // One deadline covers the whole read, not each recv, so a peer trickling bytes still ends at
    // timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!complete(buf)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error or an exhausted deadline all return false.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        char tmp[2048];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(n));
        // The 8192-byte cap ends a peer that sends without stopping.
        if (buf.size() > 8192)
            return false;
    }
    return true;
}

std::string digits(size_t value, int width)
{
    char buf[32];
    // Zero-padded decimal of at least width digits: digits(3, 4) is "0003" and digits(2600, 8) is
    // "00002600". printf pads but does not cut, so a wider value keeps all its digits.
    std::snprintf(buf, sizeof buf, "%0*zu", width, value);
    return buf;
}

void pause(const Options& o)
{
    // Only the Slow fault waits. It does so once after the request ACK and once before each block.
    if (o.fault == Fault::Slow && o.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
}

void serve(int fd, const Options& o, const std::string& image)
{
    // Six NAK bytes instead of the six ENQ, then the connection ends without reading a request.
    if (o.fault == Fault::NakGreeting) {
        sendAll(fd, std::string(6, '\x15'));
        note(o, "greeting NAK");
        return;
    }
    sendAll(fd, std::string(6, '\x05'));
    // The request: STX, body up to and with ETX, LRC of the body.
    std::string in;
    const bool got = readUntil(
        fd, in,
        [](const std::string& b) {
            const size_t etx = b.find('\x03');
            return etx != std::string::npos && b.size() >= etx + 2;
        },
        5000);
    // When got is true, the buffer holds at least ETX and one more byte, so in[0] exists.
    if (!got || in[0] != '\x02') {
        note(o, "no request");
        return;
    }
    const size_t etx = in.find('\x03');
    // Takes etx characters starting after STX, so the body runs through ETX inclusive. For
    // example, with STX at 0 and ETX at 10, the body is bytes 1 to 10, and the LRC is byte 11.
    const std::string body = in.substr(1, etx);
    // rfind with position 0 is a starts-with test for the header and its FS separator.
    if (static_cast<char>(lrc(body)) != in[etx + 1] || body.rfind("PEXA000\x1C", 0) != 0) {
        note(o, "request refused (LRC or header)");
        sendAll(fd, "\x15");
        return;
    }
    // Fields: "PEXA000", serial, model, "OPEN", time + terminal id.
    std::string fields[5];
    // Splits on FS. Only the first four fields are logged, and the last one keeps everything up to
    // the end, ETX included.
    std::istringstream split(body);
    for (std::string& f : fields)
        std::getline(split, f, '\x1C');
    note(o, "request serial=" + fields[1] + " model=" + fields[2] + " " + fields[3]);
    sendAll(fd, "\x06");
    pause(o);

    // Ceiling division: 2600 bytes in 512-byte blocks give (2600 + 511) / 512 = 6.
    const size_t blocks = (image.size() + o.blockSize - 1) / o.blockSize;
    std::string answer;
    if (o.fault == Fault::NoFirmware)
        answer = "0000" + o.noFirmwareText;
    else
        answer = digits(o.fault == Fault::WrongCount ? blocks + 1 : blocks, 4) + digits(image.size(), 8);
    answer += '\x03';
    // Framed as STX, then the answer with its ETX, then the LRC of that answer.
    sendAll(fd, "\x02" + answer + std::string(1, static_cast<char>(lrc(answer))));
    std::string acks;
    if (!readUntil(
            fd, acks, [](const std::string& b) { return b.size() >= 6; }, 5000)) {
        note(o, "no ACK of the answer");
        return;
    }
    if (o.fault == Fault::NoFirmware)
        return;

    for (size_t i = 0; i < blocks; ++i) {
        // Every mid-exchange fault strikes block blocks / 2. With a single block, that is block 0.
        if (o.fault == Fault::EarlyClose && i == blocks / 2) {
            note(o, "early close before block " + std::to_string(i));
            return;
        }
        pause(o);
        // substr clamps at the end, so the last block carries only what is left.
        std::string data = image.substr(i * o.blockSize, o.blockSize);
        std::string block;
        // Header: the data length as two big-endian bytes, then the block number's low 8 bits,
        // which wrap after 255.
        block.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
        block.push_back(static_cast<char>(data.size() & 0xFF));
        block.push_back(static_cast<char>(i & 0xFF));
        // The header states the full length but half the data follows, with no ETX or LRC.
        if (o.fault == Fault::ShortBlock && i == blocks / 2) {
            // The header promises more than comes: the client waits in vain.
            block += data.substr(0, data.size() / 2);
            sendAll(fd, "\x02" + block);
            note(o, "short block " + std::to_string(i));
        } else {
            block += data;
            block.push_back('\x03');
            // The LRC covers header, data and ETX but not STX. bad-block-lrc flips bits so the
            // check cannot match.
            char check = static_cast<char>(lrc(block));
            if (o.fault == Fault::BadBlockLrc && i == blocks / 2)
                check = static_cast<char>(check ^ 0x5A);
            sendAll(fd, "\x02" + block + std::string(1, check));
        }
        // Clears the buffer before waiting, or the previous block's six bytes would already
        // satisfy the wait.
        acks.clear();
        if (!readUntil(
                fd, acks, [](const std::string& b) { return b.size() >= 6; }, 5000)) {
            note(o, "no ACK of block " + std::to_string(i));
            return;
        }
    }
    // The end marker goes out only after every block was acknowledged.
    sendAll(fd, "\xFF\xFF\xFF\xFF");
    note(o, "sent " + std::to_string(blocks) + " blocks, " + std::to_string(image.size()) + " bytes");
}

bool parseFault(const std::string& s, Fault* f)
{
    static const std::pair<const char*, Fault> kFaults[] = {{"none", Fault::None},
                                                            {"early-close", Fault::EarlyClose},
                                                            {"short-block", Fault::ShortBlock},
                                                            {"wrong-count", Fault::WrongCount},
                                                            {"slow", Fault::Slow},
                                                            {"nak-greeting", Fault::NakGreeting},
                                                            {"no-firmware", Fault::NoFirmware},
                                                            {"bad-block-lrc", Fault::BadBlockLrc}};
    for (const auto& [name, fault] : kFaults) {
        if (s == name) {
            *f = fault;
            return true;
        }
    }
    return false;
}

void usage()
{
    std::fputs(
        "usage: fwserver --image FILE [--port N] [--bind ADDR] [--block-size N]\n"
        "                [--fault none|early-close|short-block|wrong-count|slow|nak-greeting|no-firmware|"
        "bad-block-lrc]\n"
        "                [--delay-ms N] [--no-firmware-text TEXT] [--connections N] [--max-seconds S]"
        " [--log FILE]\n",
        stderr);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value reads as an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--image")
            o.image = next();
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--bind")
            o.bind = next();
        else if (a == "--block-size")
            o.blockSize = static_cast<size_t>(std::atoi(next().c_str()));
        else if (a == "--fault") {
            if (!parseFault(next(), &o.fault)) {
                usage();
                return 2;
            }
        } else if (a == "--delay-ms")
            o.delayMs = std::atoi(next().c_str());
        else if (a == "--no-firmware-text")
            o.noFirmwareText = next();
        else if (a == "--connections")
            o.connections = std::atoi(next().c_str());
        else if (a == "--max-seconds")
            o.maxSeconds = std::atoi(next().c_str());
        else if (a == "--log")
            o.log = next();
        else {
            usage();
            return 2;
        }
    }
    // The block size must be 1 to 4096; 0 would also make the block count a division by zero.
    if (o.image.empty() || o.blockSize == 0 || o.blockSize > 4096) {
        usage();
        return 2;
    }
    std::ifstream in(o.image, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed without end-of-file.
    if (!in && !in.eof()) {
        std::fprintf(stderr, "fwserver: cannot read %s\n", o.image.c_str());
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Ignoring SIGPIPE adds to MSG_NOSIGNAL in sendAll.
    std::signal(SIGPIPE, SIG_IGN);

    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.bind.c_str(), &addr.sin_addr) != 1 ||
        ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4) != 0) {
        std::fprintf(stderr, "fwserver: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    // Reads back the port actually bound, which matters when port 0 was asked for.
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("READY %d\n", ntohs(addr.sin_port));
    // Flushed at once because stdout to a pipe is fully buffered, and the waiting test needs the
    // READY line now.
    std::fflush(stdout);

    // The lifetime bounds the server even if no one ever stops it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.maxSeconds);
    int served = 0;
    while (!g_stop && std::chrono::steady_clock::now() < end &&
           (o.connections == 0 || served < o.connections)) {
        pollfd p{ls, POLLIN, 0};
        // The 200 ms poll lets the loop check the stop flag and the deadline between connections.
        if (::poll(&p, 1, 200) != 1)
            continue;
        const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Clients are served one at a time, and each accepted connection counts toward
        // --connections whatever its outcome.
        serve(fd, o, image);
        ::close(fd);
        ++served;
    }
    ::close(ls);
    return 0;
}
