/*
 * Creates a unique directory under the system temp folder for each instance and points
 * QUENTOR_LOG_DIR at it, so code that reads the QUENTOR folder uses it. The destructor removes the
 * directory and everything in it, ignoring errors. The helpers read and write files by name inside
 * it. installDevKeys copies the build-supplied key file in as QntRelayKey.INI.
 */
#pragma once
// A fresh QUENTOR folder per test, with the development key table in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vanrelay::test {

class QuentorFolder
{
public:
    QuentorFolder()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vanrelay-XXXXXX").string();
        // mkdtemp replaces XXXXXX in place, so templ then holds the created path.
        if (::mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
        ::setenv("QUENTOR_LOG_DIR", m_path.c_str(), 1);
    }
    ~QuentorFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void installDevKeys() const { std::filesystem::copy_file(VANRELAY_DEV_KEYS, file("QntRelayKey.INI")); }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // All log files of the folder, concatenated.
    std::string allLogs() const
    {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(m_path)) {
            // Only files whose extension is exactly ".LOG" are included, in directory order.
            if (e.path().extension() == ".LOG")
                out += read(e.path().filename().string());
        }
        return out;
    }

private:
    std::string m_path;
};

} // namespace vanrelay::test
