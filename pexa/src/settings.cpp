#include "pexa/settings.h"

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "common/wipe.h"
#include "platform/paths.h"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexa::settings {
namespace {

// Per thread: a caller sets it around one call, and calls on other threads
// must not see it.
thread_local std::string t_workDir;

std::string ReadFd(int fd)
{
    std::string content;
    char buf[1024];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > 65536)
            break;
    }
    return content;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

void SetWorkDir(std::string folder)
{
    t_workDir = std::move(folder);
}

std::string WorkDir()
{
    return t_workDir.empty() ? platform::programFolder("ORVANTIS_HOME") : t_workDir;
}

std::string LibDir()
{
    if (const char* env = std::getenv("PEXA_LIB_DIR"); env && *env)
        return env;
    return platform::resolvePath(platform::programFolder("ORVANTIS_HOME"), "VAN/PEXA");
}

std::string InLibDir(std::string_view name)
{
    return platform::resolvePath(LibDir(), name);
}

std::string Read(std::string_view section, std::string_view key, std::string_view fallback)
{
    return common::IniReadString(section, key, InLibDir("PEXA.ini"), fallback);
}

int ReadInt(std::string_view section, std::string_view key, int fallback)
{
    return common::StrToIntTrim(Read(section, key, ""), fallback);
}

common::Expected<std::string> DscSecret()
{
    const std::string dir = LibDir();
    if (!platform::forceDirectories(dir, 0700))
        return common::unexpected("PEXA folder cannot be created: " + dir);
    const std::string path = InLibDir("PEXA_SECRET.ini");
    int fd = -1;
    if (access(path.c_str(), F_OK) != 0) {
        // First use: a random development secret, never a built-in value. It is
        // written to a private file first and linked into place, so a second
        // program starting at the same moment reads either nothing or all of it.
        unsigned char raw[32];
        if (RAND_bytes(raw, sizeof raw) != 1)
            return common::unexpected("no random numbers for the DSC secret");
        std::string text =
            "[DSC]\r\nSECRET=" + common::BytesToHex(std::string_view(reinterpret_cast<char*>(raw), 32)) +
            "\r\n";
        common::WipeBuffer(raw, sizeof raw);
        unsigned char tag[8];
        RAND_bytes(tag, sizeof tag);
        const std::string tmp =
            path + ".new." + common::BytesToHex(std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0;
        common::WipeString(text);
        if (fd >= 0)
            close(fd);
        const bool linked = ok && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
        unlink(tmp.c_str());
        if (!linked)
            return common::unexpected("DSC secret cannot be written: " + path);
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return common::unexpected("DSC secret cannot be read: " + path);
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return common::unexpected("DSC secret file must be owner-only (chmod 600): " + path);
    }
    std::string content = ReadFd(fd);
    close(fd);
    std::string hex;
    common::IniLookup(content, "DSC", "SECRET", &hex);
    common::WipeString(content);
    hex = common::Trim(hex);
    std::string secret = hex.size() == 64 ? common::HexToBytes(hex) : std::string();
    common::WipeString(hex);
    if (secret.size() != 32) {
        common::WipeString(secret);
        return common::unexpected("DSC secret must be 64 hexadecimal digits: " + path);
    }
    return secret;
}

std::string NextSerial()
{
    unsigned long value = 0;
    const std::string dir = LibDir();
    platform::forceDirectories(dir, 0700);
    const std::string path = InLibDir("PEXA_SERIAL");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
        value = std::strtoul(ReadFd(fd).c_str(), nullptr, 10);
        value = value >= 99999999 ? 1 : value + 1;
        const std::string text = std::to_string(value);
        // Written over the old number, then cut to its length: emptying the
        // file first would free its block and make the file system allocate
        // and flush a new one on every call.
        const bool stored = lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, text) &&
                            ftruncate(fd, static_cast<off_t>(text.size())) == 0;
        (void)stored; // as before, a failed write leaves the next call the old number
        flock(fd, LOCK_UN);
    } else {
        // Without a writable folder the serial still changes from call to call.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        value = static_cast<unsigned long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 99999999) +
                1;
    }
    if (fd >= 0)
        close(fd);
    std::string s = std::to_string(value);
    return std::string(8 - s.size(), '0') + s;
}

namespace {
// One reservation per thread: the agent's sales run on one thread, the BIN
// download on the request workers, and neither takes the other's serial.
thread_local std::string t_reserved;
} // namespace

std::string ReserveSerial()
{
    t_reserved = NextSerial();
    return t_reserved;
}

std::string TakeReservedSerial()
{
    std::string s;
    s.swap(t_reserved);
    return s.empty() ? NextSerial() : s;
}

} // namespace pexa::settings
