// The updater's pure parts and its unpacking, on temporary folders.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform_testutil.h"
#include "support/UpdaterTestSupport.h"
#include "updater/Manifest.h"
#include "updater/Settings.h"
#include "updater/Unpack.h"

namespace {

namespace fs = std::filesystem;
using namespace updater;
using updater::testing::ZipEntry;

// Sections are keyed by installed version. The SHA256 value is in mixed case, and the [OLD]
// section has an empty VER.
constexpr char kManifest[] = "[1.0]\r\nVER=1.1\r\nDEF=1.0\r\nZIP=v11.zip\r\n"
                             "SHA256=ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789\r\n"
                             "[1.1]\r\nVER=1.2\r\nDEF=1.1\r\nZIP=v12.zip\r\n"
                             "[OLD]\r\nVER=\r\nZIP=none.zip\r\n";

TEST(ManifestTest, TheInstalledSectionFirstThenTheFallback)
{
    struct Case
    {
        const char* installed;
        const char* def;
        const char* ver;
        const char* zip;
    } cases[] = {
        {"1.0", "1.1", "1.1", "v11.zip"}, // the installed version's own section
        {"0.9", "1.1", "1.2", "v12.zip"}, // no section for 0.9: the fallback's
        {"OLD", "1.1", "1.2", "v12.zip"}, // a section whose VER is empty counts as missing
        {"0.9", "9.9", "", ""},           // neither: nothing is offered
    };
    // Each case chooses with the given installed version and DEF fallback. The expected VER and
    // ZIP come from the section that is reached.
    for (const Case& c : cases) {
        const Offer offer = chooseOffer(kManifest, c.installed, c.def);
        EXPECT_EQ(offer.ver, c.ver) << c.installed;
        EXPECT_EQ(offer.zip, c.zip) << c.installed;
    }
    // The digest comes back in lower case, and DEF is the section's own value, not the empty
    // fallback passed in.
    EXPECT_EQ(chooseOffer(kManifest, "1.0", "").sha256,
              "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(chooseOffer(kManifest, "1.0", "").def, "1.0");
}

// Comparison is plain text order, so only versions of equal width order as numbers.
TEST(ManifestTest, VersionsCompareAsTexts)
{
    EXPECT_TRUE(isNewer("1.0", "1.1"));
    EXPECT_TRUE(isNewer("1.1", "1.2"));
    EXPECT_FALSE(isNewer("1.2", "1.2"));
    EXPECT_FALSE(isNewer("1.9", "1.10")); // text order: '9' > '1'
    EXPECT_TRUE(isNewer("1.09", "1.10")); // equal widths order as numbers
    EXPECT_FALSE(isNewer("1.0", ""));     // no offer
    EXPECT_TRUE(isNewer("", "1.0"));
}

// Only a plain file name passes: no separator, drive, scheme, query, dot-dot or empty name. A
// digest must be 64 hex digits, and when a digest is required, an empty one is refused.
TEST(ManifestTest, OffersAreCheckedBeforeAnyDownload)
{
    const std::string digest(64, 'a');
    struct Case
    {
        std::string zip;
        std::string sha;
        bool require;
        bool ok;
    } cases[] = {
        {"v11.zip", "", false, true},
        {"v11.zip", digest, true, true},
        {"v11.zip", "", true, false},
        {"v11.zip", "abc", false, false},
        {"v11.zip", std::string(64, 'g'), false, false},
        {"../v11.zip", "", false, false},
        {"sub/v11.zip", "", false, false},
        {"sub\\v11.zip", "", false, false},
        {"http://evil/x.zip", "", false, false},
        {"C:x.zip", "", false, false},
        {"..", "", false, false},
        {"", "", false, false},
        {"v11.zip?x=1", "", false, false},
    };
    for (const Case& c : cases) {
        Offer offer{"1.1", "1.0", c.zip, c.sha};
        EXPECT_EQ(checkOffer(offer, c.require).has_value(), c.ok)
            << c.zip << " " << c.sha << " " << c.require;
    }
}

// FtpDir's leading slashes collapse under a PCUPGRADE root, and the probe takes its host and port
// from FtpHost. https without a port probes 443. An ftp scheme, an empty host or a host carrying
// credentials gives no address.
TEST(SettingsTest, ReadsUpdateIniAndBuildsTheServerAddress)
{
    platform::testutil::TempEnv env;
    const std::string ini = env.path("update.ini");
    updater::testing::writeFile(ini, "[UPDATE]\r\nAPPNAME=Shop\r\nEXENAME=shop --x\r\nVER=1.0\r\nDEF=1.0\r\n"
                                     "FtpHost=updates.example:8080\r\nFtpDir=//shop/pc\r\n");
    Settings s = Settings::load(ini);
    EXPECT_EQ(s.appName, "Shop");
    EXPECT_EQ(s.scheme, "http");
    EXPECT_FALSE(s.requireSha256);
    ASSERT_TRUE(s.baseUrl());
    EXPECT_EQ(s.baseUrl()->toString().toStdString(), "http://updates.example:8080/PCUPGRADE/shop/pc/");
    EXPECT_EQ(s.probeHost(), "updates.example");
    EXPECT_EQ(s.probePort(), 8080);

    s.scheme = "https";
    s.ftpHost = "updates.example";
    EXPECT_EQ(s.probePort(), 443);
    s.scheme = "ftp";
    EXPECT_FALSE(s.baseUrl());
    s.scheme = "http";
    s.ftpHost = "";
    EXPECT_FALSE(s.baseUrl());
    s.ftpHost = "user:pw@host";
    EXPECT_FALSE(s.baseUrl());

    // The settings are written back to the same file and read again, to show that the new version
    // persists.
    ASSERT_TRUE(saveVersion(ini, "1.1", "1.0"));
    const Settings after = Settings::load(ini);
    EXPECT_EQ(after.ver, "1.1");
    EXPECT_EQ(after.exeName, "shop --x"); // the other keys stay
}

// safeEntryPath turns backslashes into slashes and drops "." and empty parts. It refuses names
// that climb out, start at a root or drive, contain a colon, or begin like a staging folder.
TEST(UnpackTest, EntryNamesThatLeaveTheFolderAreRefused)
{
    const struct
    {
        const char* name;
        const char* path; // nullptr: refused
    } cases[] = {
        {"app.txt", "app.txt"},
        {"sub/dir/file", "sub/dir/file"},
        {"sub\\dir\\file", "sub/dir/file"},
        {"./a//b", "a/b"},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a\\..\\x", nullptr},
        {"/etc/x", nullptr},
        {"\\etc\\x", nullptr},
        {"C:\\x", nullptr},
        {"c:x", nullptr},
        {"a/b:c", nullptr},
        {".updater-staging-1/x", nullptr},
    };
    for (const auto& c : cases) {
        const auto path = safeEntryPath(c.name);
        if (c.path) {
            ASSERT_TRUE(path) << c.name << ": " << path.error();
            EXPECT_EQ(*path, c.path);
        } else {
            EXPECT_FALSE(path) << c.name;
        }
    }
}

// Each test gets a fresh installation: app.txt at 1.0, an executable bin/run and an update.ini.
class UnpackFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = m_env.path("install");
        updater::testing::writeFile(m_folder + "/app.txt", "1.0");
        updater::testing::writeFile(m_folder + "/bin/run", "#!/bin/sh\n");
        fs::permissions(m_folder + "/bin/run", fs::perms(0755));
        updater::testing::writeFile(m_folder + "/update.ini", "[UPDATE]\r\nVER=1.0\r\n");
    }
    std::string zip(const std::vector<ZipEntry>& entries)
    {
        const std::string path = m_env.path("archive.zip");
        updater::testing::makeZip(path, entries);
        return path;
    }
    // Checks that a run, whether it succeeds or fails, leaves no .updater- work entries at the top
    // of the installation.
    bool onlyInstalledNames()
    {
        for (const auto& e : fs::directory_iterator(m_folder))
            if (e.path().filename().string().rfind(".updater-", 0) == 0)
                return false;
        return true;
    }

    platform::testutil::TempEnv m_env;
    std::string m_folder;
};

// Four files are counted; the folder entry adds none. The last progress step reaches the total,
// which is the sum of the content sizes: 3 + 300000 + 4 + 17, where 17 is the length of the new
// bin/run text.
TEST_F(UnpackFolderTest, UnpacksIntoPlaceKeepingFoldersAndModes)
{
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    auto n = updater::unpackArchive(zip({{"app.txt", "1.1"},
                                         {"lib/", "", 0755, false, true},
                                         {"lib/data.bin", std::string(300000, 'x')},
                                         {"tools/run.sh", "echo", 0755},
                                         {"bin/run", "#!/bin/sh\nexit 1\n", 0}}),
                                    m_folder,
                                    [&](uint64_t done, uint64_t total) { steps.emplace_back(done, total); });
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 4);
    EXPECT_EQ(updater::testing::readFile(m_folder + "/app.txt"), "1.1");
    EXPECT_EQ(updater::testing::readFile(m_folder + "/lib/data.bin").size(), 300000u);
    EXPECT_EQ(fs::status(m_folder + "/tools/run.sh").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // An entry without Unix attributes keeps the mode of the file it replaces.
    EXPECT_EQ(fs::status(m_folder + "/bin/run").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(onlyInstalledNames());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().first, steps.back().second);
    EXPECT_EQ(steps.back().second, 3u + 300000u + 4u + 17u);
}

// Each archive starts with a valid entry, so an archive applied only in part would change the
// digest. A single bad entry must fail the whole archive, leave the folder unchanged and write
// nothing beside it.
TEST_F(UnpackFolderTest, ABadArchiveLeavesTheInstallationAsItWas)
{
    const std::string before = updater::testing::folderDigest(m_folder);
    const std::string good(1000, 'g');
    struct Case
    {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    const std::vector<Case> cases = {
        {"climbs out", {{"app.txt", "evil"}, {"../x", "evil"}}},
        {"absolute", {{"app.txt", "evil"}, {"/etc/x", "evil"}}},
        {"drive letter", {{"app.txt", "evil"}, {"C:\\x", "evil"}}},
        {"link", {{"app.txt", "evil"}, {"lib/passwd", "/etc/passwd", 0777, true}}},
        {"file over a folder", {{"app.txt", "evil"}, {"bin", "evil"}}},
        {"folder under a file", {{"lib/a", good}, {"app.txt/x", "evil"}}},
    };
    for (const Case& c : cases) {
        auto n = updater::unpackArchive(zip(c.entries), m_folder);
        EXPECT_FALSE(n) << c.what;
        EXPECT_EQ(updater::testing::folderDigest(m_folder), before) << c.what;
        EXPECT_TRUE(onlyInstalledNames()) << c.what;
        // x would appear next to the installation folder if ../x had escaped it.
        EXPECT_FALSE(fs::exists(m_env.path("x"))) << c.what;
    }
}

TEST_F(UnpackFolderTest, ADamagedArchiveLeavesTheInstallationAsItWas)
{
    const std::string before = updater::testing::folderDigest(m_folder);
    std::string bytes;
    {
        // Incompressible content, so that a flipped byte is a damaged entry.
        std::string noise(200000, '\0');
        // A linear congruential sequence, whose top byte at each step fills the noise.
        uint32_t x = 12345;
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        bytes = updater::testing::readFile(zip({{"app.txt", "1.1"}, {"lib/noise", noise}}));
    }
    const std::string path = m_env.path("damaged.zip");
    std::string damaged = bytes;
    // One bit is flipped in the middle of the file, most of which is the 200000 noise bytes.
    damaged[damaged.size() / 2] ^= 0x40;
    updater::testing::writeFile(path, damaged);
    EXPECT_FALSE(updater::unpackArchive(path, m_folder));
    // Next come the first half only, then bytes that are not an archive at all. None of these may
    // change the folder.
    updater::testing::writeFile(path, bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(updater::unpackArchive(path, m_folder));
    updater::testing::writeFile(path, "not an archive");
    EXPECT_FALSE(updater::unpackArchive(path, m_folder));
    EXPECT_EQ(updater::testing::folderDigest(m_folder), before);
    EXPECT_TRUE(onlyInstalledNames());
}

} // namespace
