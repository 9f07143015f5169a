/*
 * Downloads a firmware image from an upgrade server over TCP, and builds the packets and reads the
 * answers of the reader's loader. ParseFwAnswer, ParseFwAnswerFrame and ParseFwBlock only parse a
 * byte buffer: each returns a unit that is Complete with the bytes it used, Bad with an error, or
 * neither when more bytes are needed. DownloadFirmware takes a Connection through a fixed
 * exchange: greeting, request, ACK, answer frame, numbered blocks, end marker. It passes each
 * parser to Connection::receive, which keeps bytes read past one unit for the next.
 * FirmwarePacket, LoaderEntryFrame and ClassifyLoaderAnswer serve the loader's serial exchange.
 */
#include "readergate/Firmware.h"

#include "common/frames.h"
#include "common/text.h"
#include "platform/cp949.h"

#include <QDateTime>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace readergate {

namespace {

// Framing bytes of the server protocol: STX opens a frame, ETX closes it and FS separates the
// request fields.
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kFs = 0x1C;

// Current local time in a Qt date pattern; the download uses it for the once-a-day check and the
// request timestamp.
std::string now(const char* format)
{
    return QDateTime::currentDateTime().toString(QString::fromLatin1(format)).toStdString();
}

} // namespace

// --------------------------------------------------------------------------
// Pure parsing

common::Expected<FwAnswer> ParseFwAnswer(std::string_view text)
{
    // Example: "0003" + "00000600" + "OK" gives blocks 3, size 600 and text "OK". "0000NONE" gives
    // noFirmware with text "NONE".
    FwAnswer a;
    if (text.size() < 4)
        return common::unexpected("answer too short");
    const std::string_view head = text.substr(0, 4);
    for (char c : head)
        if (c < '0' || c > '9')
            return common::unexpected("block count is not a number");
    // "0000" means the server has no image; the rest of the text is kept as its message, in its
    // raw encoding.
    if (head == "0000") {
        a.noFirmware = true;
        a.text = std::string(text.substr(4));
        return a;
    }
    a.blocks = common::StrToIntTrim(head, 0);
    // The size field is read only when all eight characters are digits; otherwise size and text
    // keep their FwAnswer defaults, and the caller's range check decides.
    if (text.size() >= 12) {
        const std::string_view size = text.substr(4, 8);
        bool digits = true;
        for (char c : size)
            digits = digits && c >= '0' && c <= '9';
        if (digits) {
            a.size = common::StrToIntTrim(size, -1);
            a.text = std::string(text.substr(12));
        }
    }
    return a;
}

FwUnit ParseFwAnswerFrame(std::string_view in)
{
    // Layout is STX, payload, ETX, LRC. Example: STX 'A' 'B' ETX L gives etx 3, an LRC check over
    // "AB" plus ETX, size 5 and payload "AB".
    FwUnit u;
    // An empty buffer, or one with no ETX yet, returns a unit that is neither Complete nor Bad, so
    // receive keeps reading.
    if (in.empty())
        return u;
    if (in[0] != kStx) {
        u.status = FwStatus::Bad;
        u.error = "answer does not start with STX";
        return u;
    }
    const size_t etx = in.find(kEtx, 1);
    if (etx == std::string_view::npos) {
        // With no ETX after 2048 bytes the buffer is given up as Bad instead of waiting.
        if (in.size() > 2048) {
            u.status = FwStatus::Bad;
            u.error = "answer too long";
        }
        return u;
    }
    // ETX has arrived but its LRC byte has not.
    if (in.size() < etx + 2)
        return u;
    // substr(1, etx) runs from after STX up to and including ETX, so the LRC covers the ETX too.
    const std::string_view checked = in.substr(1, etx);
    if (static_cast<char>(common::Lrc(checked)) != in[etx + 1]) {
        u.status = FwStatus::Bad;
        u.error = "answer LRC mismatch";
        return u;
    }
    u.status = FwStatus::Complete;
    u.size = etx + 2;
    u.payload = std::string(in.substr(1, etx - 1));
    return u;
}

FwUnit ParseFwBlock(std::string_view in)
{
    FwUnit u;
    // Four 0xFF bytes end the block stream. One to three leading 0xFF bytes wait for more. A 0xFF
    // start that is not four 0xFF falls through to the STX check and is Bad.
    if (in.size() >= 1 && static_cast<unsigned char>(in[0]) == 0xFF) {
        if (in.size() < 4)
            return u;
        if (in.substr(0, 4) == std::string_view("\xFF\xFF\xFF\xFF", 4)) {
            u.status = FwStatus::Complete;
            u.size = 4;
            u.end = true;
            return u;
        }
    }
    if (in.empty())
        return u;
    if (in[0] != kStx) {
        u.status = FwStatus::Bad;
        u.error = "block does not start with STX";
        return u;
    }
    if (in.size() < 4)
        return u;
    // Layout is STX, a 16-bit big-endian length, a sequence byte, the payload, ETX, LRC. Example:
    // length bytes 01 00 give len 256, so the block spans 262 bytes, with ETX at offset 260 and
    // the LRC at 261.
    const size_t len = static_cast<unsigned char>(in[1]) * 256u + static_cast<unsigned char>(in[2]);
    // A zero or oversize length is rejected at once, so a corrupt header never makes receive wait
    // for a huge block.
    if (len == 0 || len > kMaxFwBlock) {
        u.status = FwStatus::Bad;
        u.error = "block length out of range";
        return u;
    }
    if (in.size() < len + 6)
        return u;
    if (in[len + 4] != kEtx) {
        u.status = FwStatus::Bad;
        u.error = "block without ETX";
        return u;
    }
    // The LRC covers both length bytes, the sequence byte, the payload and the ETX.
    if (static_cast<char>(common::Lrc(in.substr(1, len + 4))) != in[len + 5]) {
        u.status = FwStatus::Bad;
        u.error = "block LRC mismatch";
        return u;
    }
    u.status = FwStatus::Complete;
    u.size = len + 6;
    // Only the low 8 bits of the block number are sent, so the caller compares them with its count
    // modulo 256.
    u.seq = static_cast<unsigned char>(in[3]);
    u.payload = std::string(in.substr(4, len));
    return u;
}

std::string FwRequestBody(std::string_view serial, std::string_view model, std::string_view yyyymmddhhnn,
                          std::string_view tid)
{
    // The fields are joined by FS. The timestamp and the terminal id follow each other directly,
    // with the id padded with spaces to 24 characters. The body ends in ETX, so the LRC that
    // DownloadFirmware computes over it includes the ETX.
    std::string body = "PEXA000";
    body += kFs;
    body += serial;
    body += kFs;
    body += model;
    body += kFs;
    body += "OPEN";
    body += kFs;
    body += yyyymmddhhnn;
    body += common::PadRight(tid, 24, ' ');
    body += '\n';
    body += kEtx;
    return body;
}

// --------------------------------------------------------------------------
// The download

namespace {

// Owns one non-blocking TCP socket and a receive buffer. Bytes read past one unit stay in the
// buffer for the next receive, and the destructor closes the socket.
class Connection final
{
public:
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open(const std::string& host, int port, int timeoutMs)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // An empty host fails before any lookup; the port is passed as a service string.
        if (host.empty() || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
            return false;
        // Each resolved address is tried in turn until one connects; sockets that fail are closed.
        for (addrinfo* a = list; a && m_fd < 0; a = a->ai_next) {
            const int fd =
                ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0)
                continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            // A non-blocking connect usually reports EINPROGRESS. It counts as connected when the
            // socket becomes writable within timeoutMs and SO_ERROR is zero.
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                rc = (::poll(&p, 1, timeoutMs) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                         ? 0
                         : -1;
            }
            if (rc == 0)
                m_fd = fd;
            else
                ::close(fd);
        }
        ::freeaddrinfo(list);
        return m_fd >= 0;
    }
    bool send(std::string_view bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
            // Partial sends loop, and EAGAIN or EINTR waits up to 3 seconds for room.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{m_fd, POLLOUT, 0};
                if (::poll(&p, 1, 3000) != 1)
                    return false;
                continue;
            }
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `parse` completes a unit or the time is up. A TCP read is
    // not a unit: the bytes are assembled by the unit's own length.
    template <typename Parse> FwUnit receive(Parse parse, int timeoutMs, std::string* why)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is parsed before any read, because an earlier read may already hold the
            // next unit.
            FwUnit u = parse(std::string_view(m_buffer));
            if (u.status == FwStatus::Complete) {
                // Only the completed unit's bytes are removed; any bytes after it stay.
                m_buffer.erase(0, u.size);
                return u;
            }
            if (u.status == FwStatus::Bad) {
                *why = u.error;
                return u;
            }
            // The deadline covers the whole unit, not each read, so several small reads share one
            // timeoutMs.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
                *why = "time-out";
                return FwUnit{FwStatus::Bad, 0, {}, 0, false, "time-out"};
            }
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // EAGAIN or EINTR goes back round the loop, where the buffer is parsed again and the
            // deadline checked.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                *why = "the server closed the connection";
                return FwUnit{FwStatus::Bad, 0, {}, 0, false, *why};
            }
            m_buffer.append(buf, static_cast<size_t>(n));
            // A unit that never completes cannot grow the buffer past four maximum blocks.
            if (m_buffer.size() > 4 * kMaxFwBlock) {
                *why = "too much data";
                return FwUnit{FwStatus::Bad, 0, {}, 0, false, *why};
            }
        }
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

// Parser for a fixed-length answer: Complete once n bytes are present, with those n bytes as the
// payload.
FwUnit fixedBytes(std::string_view in, size_t n)
{
    FwUnit u;
    if (in.size() >= n) {
        u.status = FwStatus::Complete;
        u.size = n;
        u.payload = std::string(in.substr(0, n));
    }
    return u;
}

const std::string kAck6(6, '\x06');

} // namespace

// Steps run in order: an optional once-a-day skip, connect, a six-byte greeting, the request, a
// one-byte ACK, the answer frame, then numbered blocks, each ACKed with six bytes, until the end
// marker. ok is set only once the whole image is on disk.
DownloadResult DownloadFirmware(const DownloadRequest& rq)
{
    DownloadResult r;
    // With dateCheck on and lastYmd equal to today, r is returned untouched and no connection is
    // made.
    const std::string today = now("yyyyMMdd");
    if (rq.dateCheck && rq.lastYmd == today)
        return r;
    // This message stays for each later early return that sets no other, such as a failed connect
    // or request send.
    r.message = " 서버 접속 에러";
    Connection c;
    if (!c.open(rq.host, rq.port, rq.greetingTimeoutMs))
        return r;
    std::string why;
    FwUnit greeting =
        c.receive([](std::string_view in) { return fixedBytes(in, 6); }, rq.greetingTimeoutMs, &why);
    // The greeting must be exactly six 0x05 bytes.
    if (greeting.status != FwStatus::Complete || greeting.payload != std::string(6, '\x05')) {
        r.message = "업그레이드 서버 NAK 수신 !";
        return r;
    }
    const std::string body = FwRequestBody(rq.serial, rq.model, now("yyyyMMddhhmm"), rq.tid);
    // The request goes out as STX, the body, then the body's LRC; the body already ends in ETX.
    if (!c.send("\x02" + body + std::string(1, static_cast<char>(common::Lrc(body)))))
        return r;
    FwUnit ack = c.receive([](std::string_view in) { return fixedBytes(in, 1); }, rq.answerTimeoutMs, &why);
    if (ack.status != FwStatus::Complete || ack.payload != "\x06") {
        r.message = "업그레이드 서버 NAK 수신 !";
        return r;
    }
    FwUnit frame = c.receive(ParseFwAnswerFrame, rq.answerTimeoutMs, &why);
    if (frame.status != FwStatus::Complete) {
        r.message = "펌웨어 다운로드 실패 (" + why + ")";
        return r;
    }
    // The answer frame is ACKed before its content is checked, and the send result is not used.
    // answered records that the server answered at all.
    c.send(kAck6);
    r.answered = true;
    auto answer = ParseFwAnswer(frame.payload);
    if (!answer) {
        // An empty answer payload leaves the message empty.
        r.message = frame.payload.empty() ? std::string() : "펌웨어 다운로드 실패 (" + answer.error() + ")";
        return r;
    }
    if (answer->noFirmware) {
        r.message = platform::cp949ToUtf8(answer->text);
        return r;
    }
    // Example: blocks 3 with size 600 passes when 600 is within maxImage and within three full
    // blocks. The 64-bit product keeps blocks * kMaxFwBlock from overflowing.
    if (answer->blocks <= 0 || answer->size < 0 || answer->size > rq.maxImage ||
        answer->size > static_cast<int64_t>(answer->blocks) * static_cast<int64_t>(kMaxFwBlock)) {
        r.message = "펌웨어 다운로드 실패 (bad answer)";
        return r;
    }
    std::string image;
    int blocks = 0;
    for (;;) {
        FwUnit b = c.receive(ParseFwBlock, rq.blockTimeoutMs, &why);
        if (b.status != FwStatus::Complete) {
            r.message = "펌웨어 다운로드 실패 (" + why + ")";
            return r;
        }
        if (b.end)
            break;
        // Block n, counted from 0, must carry sequence n mod 256, so block 256 carries 0. A block
        // past the announced count or the announced size stops the download.
        if (b.seq != (blocks & 0xFF) || blocks >= answer->blocks ||
            static_cast<int64_t>(image.size() + b.payload.size()) > answer->size) {
            r.message =
                "펌웨어 다운로드 실패 (block " + std::to_string(blocks + 1) + " out of order or too long)";
            return r;
        }
        image += b.payload;
        ++blocks;
        if (rq.progress)
            rq.progress(blocks, answer->blocks);
        if (!c.send(kAck6)) {
            r.message = "펌웨어 다운로드 실패 (send)";
            return r;
        }
    }
    // At the end marker both the block count and the byte count must equal the answer's exactly.
    if (blocks != answer->blocks || static_cast<int64_t>(image.size()) != answer->size) {
        r.message = "펌웨어 다운로드 실패 (" + std::to_string(blocks) + " of " +
                    std::to_string(answer->blocks) + " blocks, " + std::to_string(image.size()) + " of " +
                    std::to_string(answer->size) + " bytes)";
        return r;
    }
    // The old file stays until the new one is complete on disk.
    const std::string part = rq.target + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    // fflush and fsync run before the rename, so the target is only ever replaced by a file that
    // is fully on disk. Any failure removes the .part file and leaves the old target in place.
    bool written = f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    written = f && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && written;
    if (f)
        std::fclose(f);
    if (!written || std::rename(part.c_str(), rq.target.c_str()) != 0) {
        std::remove(part.c_str());
        r.message = "펌웨어 저장 실패";
        return r;
    }
    r.ok = true;
    r.message.clear();
    r.bytes = static_cast<int64_t>(image.size());
    r.blocks = blocks;
    return r;
}

// --------------------------------------------------------------------------
// Loader packets

std::string FirmwarePacket(uint8_t code, uint32_t block, std::string_view payload)
{
    // The payload is cut to kPacketPayload bytes and padded with 0xFF. Then come 0xAA, the code, a
    // 4-byte little-endian number (the block for kDataPacket, otherwise 0), a zero byte, and the
    // low byte of the sum of all earlier bytes. Example: block 0x0102 is written 02 01 00 00.
    std::string p(payload.substr(0, kPacketPayload));
    p.resize(kPacketPayload, '\xFF');
    p.push_back('\xAA');
    p.push_back(static_cast<char>(code));
    const uint32_t number = code == kDataPacket ? block : 0;
    for (int i = 0; i < 4; ++i)
        p.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    p.push_back('\0');
    unsigned sum = 0;
    for (unsigned char b : p)
        sum += b;
    p.push_back(static_cast<char>(sum & 0xFF));
    return p;
}

std::string LoaderEntryFrame()
{
    // Command byte FB with the two bytes 11 06, built by the shared protocol-0 frame builder.
    return common::BuildFrameP0("\xFB", std::string_view("\x11\x06", 2));
}

// *used receives the number of bytes the answer takes, or 0. Fixed patterns match as prefixes, in
// table order. A buffer holding only part of a pattern matches nothing and gives None, so the
// caller waits for more.
LoaderAnswer ClassifyLoaderAnswer(std::string_view b, size_t* used)
{
    *used = 0;
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    using namespace std::string_view_literals;
    struct Known
    {
        std::string_view bytes;
        LoaderAnswer answer;
    };
    // The sv literals keep their embedded zero bytes, so every pattern has its full length.
    static constexpr Known kKnown[] = {
        {"\x06\x06\x06"sv, LoaderAnswer::Ack},         {"\xFF\xF1\x00\x00"sv, LoaderAnswer::Ready},
        {"\x01\x01\x01\x01"sv, LoaderAnswer::StartOk}, {"\x02\x02\x02\x02"sv, LoaderAnswer::BlockOk},
        {"\x04\x04\x04\x04"sv, LoaderAnswer::EndOk},   {"\xA8\x77\xFF\xFF"sv, LoaderAnswer::VerifyErr}};
    for (const Known& k : kKnown) {
        if (starts(k.bytes)) {
            *used = k.bytes.size();
            return k.answer;
        }
    }
    // A protocol-0 reply frame: STX, LEN, ... complete when LEN + 4 bytes are in.
    if (b.size() >= 3 && b[0] == kStx) {
        // Example: length bytes 00 05 need 9 buffered bytes with ETX at index 6. If a different
        // byte is at that index, the result is None.
        const size_t len = static_cast<unsigned char>(b[1]) * 256u + static_cast<unsigned char>(b[2]);
        if (b.size() >= len + 4 && b[len + 1] == kEtx) {
            *used = len + 4;
            return LoaderAnswer::Frame;
        }
    }
    return LoaderAnswer::None;
}

} // namespace readergate
