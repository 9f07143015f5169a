/*
 * Wraps the line Transport so the engine reads through it. Until the reader's loader entry frame
 * appears, bytes pass through to the engine; once it does, the bytes before it still go to the
 * engine, the loader answers on the line, and every later byte is cut into 264-byte packets for
 * packet(). While the loader is active read() returns nothing, so the engine sees silence. Each
 * packet is checked, then dispatched on its code: start resets the image, data blocks must arrive
 * numbered from 0 upward, end saves the image, and finish, a bad packet or an unknown code hands
 * the line back to the engine.
 */
#include "Loader.h"

#include <cstdio>

namespace termsim {

namespace {

// Packet layout as read here: 256 payload bytes, marker 0xAA at 256, code at 257, a little-endian
// block number at 258 to 261, and a sum byte last.
constexpr size_t kPacket = 264;
constexpr size_t kPayload = 256;

// FB 11 06 as a protocol-0 frame: the reader's command to start its loader.
std::string entryFrame()
{
    return FrameP0(std::string_view("\xFB\x11\x06", 3));
}

const std::string kAck("\x06\x06\x06", 3);
const std::string kReady("\xFF\xF1\x00\x00", 4);
const std::string kStartOk("\x01\x01\x01\x01", 4);
const std::string kBlockOk("\x02\x02\x02\x02", 4);
const std::string kEndOk("\x04\x04\x04\x04", 4);
const std::string kVerifyErr("\xA8\x77\xFF\xFF", 4);

} // namespace

// The sum byte is the low 8 bits of the sum of the 263 bytes before it; a packet of zeros apart
// from the marker and code 0x11 needs 0xAA + 0x11 = 0xBB there.
bool LoaderPacketOk(std::string_view p)
{
    if (p.size() != kPacket || static_cast<unsigned char>(p[256]) != 0xAA)
        return false;
    unsigned sum = 0;
    for (size_t i = 0; i < kPacket - 1; ++i)
        sum += static_cast<unsigned char>(p[i]);
    return static_cast<unsigned char>(p[kPacket - 1]) == (sum & 0xFF);
}

LoaderTransport::LoaderTransport(Transport& line, LoaderOptions options)
    : m_line(line), m_opt(std::move(options))
{
}

LoaderTransport::~LoaderTransport() = default;

void LoaderTransport::note(const std::string& text)
{
    if (m_opt.logPath.empty())
        return;
    if (std::FILE* f = std::fopen(m_opt.logPath.c_str(), "a")) {
        std::fprintf(f, "loader %s\n", text.c_str());
        std::fclose(f);
    }
}

std::string LoaderTransport::read(int timeoutMs)
{
    std::string bytes = m_line.read(timeoutMs);
    if (m_active) {
        loaderBytes(bytes);
        return {};
    }
    // Bytes held back from the previous read are joined first, so an entry frame split across
    // reads is still found.
    std::string in = m_held + bytes;
    m_held.clear();
    const std::string entry = entryFrame();
    const size_t at = in.find(entry);
    if (at != std::string::npos) {
        std::string before = in.substr(0, at);
        m_active = true;
        m_started = false;
        m_in.clear();
        note("entry");
        // The line is answered directly here; bytes after the entry frame in this same read are
        // the first loader input.
        m_line.write(kAck);
        m_line.write(kReady);
        loaderBytes(std::string_view(in).substr(at + entry.size()));
        return before;
    }
    // Keep back a tail that may be the start of the entry frame; quiet time releases it.
    if (!bytes.empty()) {
        // Keeps the longest tail that matches the start of the entry frame, up to 9 of its 10
        // bytes; the tail is joined with the next bytes, or released by a later read that brings
        // none.
        for (size_t n = std::min(entry.size() - 1, in.size()); n > 0; --n) {
            if (in.compare(in.size() - n, n, entry, 0, n) == 0) {
                m_held = in.substr(in.size() - n);
                in.resize(in.size() - n);
                break;
            }
        }
    }
    return in;
}

void LoaderTransport::loaderBytes(std::string_view bytes)
{
    m_in.append(bytes);
    // Only whole packets are handled, and a packet that ends the loader stops the loop.
    while (m_active && m_in.size() >= kPacket) {
        const std::string p = m_in.substr(0, kPacket);
        m_in.erase(0, kPacket);
        packet(p);
    }
}

void LoaderTransport::packet(std::string_view p)
{
    if (!LoaderPacketOk(p)) {
        note("bad packet");
        m_line.write(kVerifyErr);
        m_active = false;
        return;
    }
    const auto code = static_cast<unsigned char>(p[257]);
    const uint32_t number = static_cast<unsigned char>(p[258]) | static_cast<unsigned char>(p[259]) << 8 |
                            static_cast<unsigned char>(p[260]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(p[261])) << 24;
    switch (code) {
    case 0x11:
        note("start");
        m_started = true;
        m_next = 0;
        m_image.clear();
        m_line.write(kStartOk);
        break;
    case 0x22:
        // A block before start, or numbered other than the next expected one, ends the loader.
        if (!m_started || number != m_next) {
            note("block out of order " + std::to_string(number));
            m_line.write(kReady); // outside the start phase: the check error
            m_active = false;
            return;
        }
        if (static_cast<int>(number) == m_opt.verifyErrorAt) {
            note("verify error at " + std::to_string(number));
            m_line.write(kVerifyErr);
            m_active = false;
            return;
        }
        // Only the 256 payload bytes go into the image.
        m_image.append(p.substr(0, kPayload));
        ++m_next;
        m_line.write(kBlockOk);
        break;
    case 0x44: {
        note("end " + std::to_string(m_next) + " blocks");
        if (!m_opt.imagePath.empty()) {
            // Written to a .part file and renamed over imagePath once fully written; the image
            // counter rises even when no path is set or the file cannot be opened.
            const std::string part = m_opt.imagePath + ".part";
            if (std::FILE* f = std::fopen(part.c_str(), "wb")) {
                std::fwrite(m_image.data(), 1, m_image.size(), f);
                std::fclose(f);
                std::rename(part.c_str(), m_opt.imagePath.c_str());
            }
        }
        ++m_images;
        m_line.write(kEndOk);
        break;
    }
    case 0x55:
        note("finish");
        m_active = false;
        break;
    default:
        note("unknown packet code");
        m_line.write(kVerifyErr);
        m_active = false;
        break;
    }
}

} // namespace termsim
