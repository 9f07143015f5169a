#pragma once
// The reader's firmware loader. It sits between the line and the engine:
// the entry frame FB 11 06 switches the line over to the loader, which
// answers ACK and "loader ready", checks each 264-byte packet (0xAA marker,
// sum byte, block numbers in order), answers it, and saves the received image
// at the end packet. The finish packet hands the line back to the engine.

#include "Engine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace termsim {

struct LoaderOptions
{
    std::string imagePath;  // where the received image is saved (written at the end packet)
    std::string logPath;    // one line per packet
    int verifyErrorAt = -1; // answer "verify error" to this data block (a fault on demand)
};

class LoaderTransport final : public Transport
{
public:
    LoaderTransport(Transport& line, LoaderOptions options);
    ~LoaderTransport() override;

    std::string read(int timeoutMs) override;
    bool write(std::string_view bytes) override { return m_line.write(bytes); }
    bool acknowledges() const override { return m_line.acknowledges(); }

    bool inLoader() const { return m_active; }
    int images() const { return m_images; }

private:
    void loaderBytes(std::string_view bytes);
    void packet(std::string_view p);
    void note(const std::string& text);

    Transport& m_line;
    LoaderOptions m_opt;
    bool m_active = false;
    std::string m_held; // a possible start of the entry frame, kept back from the engine
    std::string m_in;   // loader input
    std::string m_image;
    uint32_t m_next = 0;
    bool m_started = false;
    int m_images = 0;
};

// 264-byte loader packet check, for the tests: true when the marker and the sum are right.
bool LoaderPacketOk(std::string_view p);

} // namespace termsim
