/*
 * Puts each TGV test in its own folder under the temp directory, removed again afterwards. SetUp
 * points the environment variables, the program folder and the static log and hash hooks at the
 * test before any TGV is built. Log lines go into m_log under a mutex, and Log hands out a copy,
 * so checks can run while an instance still writes. TearDown destroys the TGV before clearing the
 * hooks it might call.
 */
#pragma once
// A fresh program folder per test, the log captured, SHA-256 from OpenSSL in
// place of the Pexa library.

#include "common/files.h"
#include "config/TGV.h"
#include "platform/cp949.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tgvtest {

namespace fs = std::filesystem;

// Expected Korean texts are written in UTF-8 and converted, so they compare byte for byte with the
// CP949 text TGV stores.
inline std::string Cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

inline std::string ReadAll(const std::string& path)
{
    // A missing file leaves the stream empty, so the result is an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text)
{
    // Parent folders are made first so a relative path such as "SETUP/OPTION.ini" works in a fresh
    // folder; trunc replaces any earlier content.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class TgvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "orvantis-config-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer itself, so tmpl holds the created folder's
        // name afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_home = tmpl;
        setenv("ORVANTIS_HOME", m_home.c_str(), 1);
        setenv("PEXA_REGISTRY", (m_home + "/registry.db").c_str(), 1);
        common::SetProgramFolder(m_home);
        config::TGV::SetLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_logLock);
            m_log.push_back(line);
        });
        config::TGV::SetPSHA256([](const unsigned char* in, int len, unsigned char* out) {
            ::SHA256(in, static_cast<size_t>(len), out);
            return 0;
        });
    }
    void TearDown() override
    {
        m_gv.reset();
        config::TGV::SetLogSink(nullptr);
        config::TGV::SetPSHA256(nullptr);
        std::error_code ec;
        // Owner permissions are restored first so remove_all can delete folders whose permissions
        // a test changed; the error_code overloads keep TearDown from throwing.
        fs::permissions(m_home, fs::perms::owner_all, ec);
        fs::remove_all(m_home, ec);
    }

    // A file below the program folder ("SETUP/OPTION.ini").
    std::string Path(const std::string& relative) const { return m_home + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) { WriteAll(Path(relative), text); }

    config::TGV& Create()
    {
        // Tests call m_gv.reset() before a second Create so the old instance is gone before the
        // new one is built.
        m_gv = std::make_unique<config::TGV>();
        m_gv->DataModuleCreate();
        return *m_gv;
    }

    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> g(m_logLock);
        return m_log;
    }
    int LogCount(const std::string& part)
    {
        int n = 0;
        // A line counts once even if it contains part several times.
        for (const auto& l : Log())
            n += l.find(part) != std::string::npos;
        return n;
    }
    void ClearLog()
    {
        std::lock_guard<std::mutex> g(m_logLock);
        m_log.clear();
    }

    std::string m_home;
    std::unique_ptr<config::TGV> m_gv;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

// Two-row VAN table written as the settings window would leave it.
inline std::string ShopIni(const std::vector<std::array<std::string, 3>>& rows) // VAN, TID, VAN_RATE
{
    std::string s;
    int n = 1;
    for (const auto& r : rows) {
        char sec[8];
        // Sections are numbered "001", "002" and so on; the % 1000 keeps the number within three
        // digits, so 1000 would wrap to "000".
        std::snprintf(sec, sizeof sec, "%03d", n++ % 1000);
        // Each row gets the same BUSID and the same address, port and TCP flag; only VAN, TID,
        // name and rate vary.
        s += std::string("[") + sec + "]\r\nVAN=" + r[0] + "\r\nTID=" + r[1] + "\r\nNAME=Shop " + r[1] +
             "\r\nBUSID=1234567890\r\nVAN_RATE=" + r[2] +
             "\r\nVAN_IP=127.0.0.1\r\nVAN_PORT=9000\r\nTCP_YN=Y\r\n";
    }
    return s;
}

} // namespace tgvtest
