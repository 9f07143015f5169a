// Settings files: defaults, the order and form of what is written (checked
// with Python's configparser), the VAN table file, the password digest and
// the window layout.

#include "test_tgv_support.h"

#include "common/ini.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

using namespace tgvtest;
using config::TGV;

namespace {

// One entry as the dump script prints it: section, key and decoded value.
struct IniEntry
{
    std::string section, key, value;
};

// Reads two hex digits per byte. A trailing odd digit is ignored.
std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool HavePython()
{
    // True when python3 runs and has configparser. Tests that need it are skipped otherwise.
    return std::system("python3 -c 'import configparser' >/dev/null 2>&1") == 0;
}

// Every entry of an INI file as configparser sees it, in file order.
std::vector<IniEntry> ReadWithConfigParser(const std::string& file,
                                           std::vector<std::string>* sections = nullptr)
{
    std::vector<IniEntry> out;
    // ini_dump.py prints "[section]" lines and "section TAB key TAB hex-value" lines. The hex lets
    // Korean text, quotes and separators come through unchanged.
    std::string cmd = std::string("python3 '") + CONFIG_TEST_DIR + "/ini_dump.py' '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[8192];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        // Strips the line end, including a CR.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // Section headers are collected in order when asked for and are not counted as entries.
        if (!l.empty() && l.front() == '[') {
            if (sections != nullptr)
                sections->push_back(l.substr(1, l.size() - 2));
            continue;
        }
        size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
        // Splits on the first two tabs and decodes the value back to bytes.
        out.push_back({l.substr(0, t1), l.substr(t1 + 1, t2 - t1 - 1), FromHex(l.substr(t2 + 1))});
    }
    // A non-zero exit means configparser rejected the file, which fails the test.
    EXPECT_EQ(pclose(p), 0) << "configparser could not read " << file;
    return out;
}

std::string Digest(const std::string& sixteen)
{
    // Reference digest from OpenSSL over exactly the bytes given, in upper-case hex like
    // TGV::SHA256. Callers pass text already blank-padded to 16.
    unsigned char out[32];
    ::SHA256(reinterpret_cast<const unsigned char*>(sixteen.data()), sixteen.size(), out);
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", out[i]);
    return hex;
}

} // namespace

class Settings : public TgvTest
{
};

TEST_F(Settings, FreshInstallationHasTheDefaultsAndTheFolders)
{
    // Runs the full start-up against an empty program folder.
    TGV& gv = Create();
    // Values as an installer's documentation lists them.
    const std::map<std::string, std::string> defaults = {
        {"DOWNPORT", "4110"},
        {"PAD_PORT", "0"},
        {"PAD_SPEED", "57600"},
        {"PAD_YN", "N"},
        {"PRT_PORT", "0"},
        {"PRT_SPEED", "38400"},
        {"PRT_YN", "N"},
        {"DSC_YN", "Y"},
        {"SLIP_YN", "N"},
        {"HTTP_PORT", "8090"},
        {"CHARSET", "EUC-KR"},
        {"NOCVM_YN", Cp("무서명")},
        {"FALLBACK", "N"},
        {"TIT_YN", "N"},
        {"TIT_MOUT_YN", "N"},
        {"TIT_MOTOR_YN", "N"},
        {"BLE_YN", "N"},
        {"BAT", "N"},
        {"MULTI_YN", "N"},
        {"DISP_YN", "Y"},
        {"SHOP_COUNT", "0"},
        {"SCMC_CD", ""},
        {"SETTID_CAN_YN", "Y"},
        {"CASH_PAD_YN", "Y"},
        {"DISP_MULBT_YN", "N"},
        {"QUICKPASS_YN", "N"},
        {"TIT_WAIT_UNLOCK_YN", "N"},
        {"TIT_READ_UNLOCK_YN", "N"},
        {"RECEIVE_TYPE", "OrvantisR"},
        {"DISP_HISTORY_YN", "N"},
        {"ED907_YN", "N"},
        {"INIT_PASS_WD", "907358"},
        {"SOCK_ALL_ADDR_YN", "N"},
        {"SOCK_MAX_CONN", "100"},
        {"SOCK_IDLE_SEC", "15"},
    };
    for (const auto& [key, value] : defaults)
        EXPECT_EQ(gv.SettingValue(key), value) << key;
    // DOWNIP is only checked for being set, because installers change it.
    EXPECT_FALSE(gv.Setup().Read()->DOWNIP.empty());
    // Blank PASS_WD: the digest of the initial password, in memory only.
    EXPECT_EQ(gv.Setup().Read()->PASS_WD, Digest("907358          "));
    // The in-memory digest is never written to OPTION.ini at start-up.
    EXPECT_EQ(common::IniReadString("SETUP", "PASS_WD", gv.OptionIni, "<none>"), "<none>");
    // A fresh database is created and marked upgraded.
    EXPECT_EQ(common::IniReadString("SETUP", "DB_VERSION", gv.OptionIni, ""), "1");
    EXPECT_EQ(gv.SoftwareId, "ORVANTISR0001");
    // Only the folders DataModuleCreate makes may exist. The other names, including upper-case
    // LOG, must not appear.
    for (const char* dir : {"Log", "DATA", "DB", "SETUP", "RECV", "VAN/PEXA", "VAN/VEL", "VAN/QUENTR"})
        EXPECT_TRUE(fs::is_directory(Path(dir))) << dir;
    for (const char* dir : {"DEBUG", "VAN/KSNET", "VAN/KOCES", "VAN/KFTC", "LOG"})
        EXPECT_FALSE(fs::exists(Path(dir))) << dir;
    EXPECT_TRUE(fs::exists(Path("DB/Pexa.db")));
    EXPECT_EQ(gv.LogPath, m_home + "/Log/");
    // No exception line was logged during start-up.
    EXPECT_EQ(LogCount("Except"), 0);
}

TEST_F(Settings, SavedSettingsReadBackWithAnOrdinaryIniReader)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not available";
    // Korean text, quotes and separators check that the written file needs no escaping for an
    // ordinary INI reader.
    TGV& gv = Create();
    // Texts a user may type: Korean, quotes, separators of other formats.
    {
        auto s = gv.Setup().Write();
        s->DOWNIP = "down.example.test";
        s->NOCVM_YN = Cp("서명");
        s->SCMC_CD = "AB'C;D#E";
        s->CHARSET = "UTF-8";
        s->MULTI_YN = "Y";
        s->PASS_WD = Digest("secret          ");
        s->SHOP_COUNT = "2";
    }
    gv.SaveSetup();
    std::vector<std::string> sections;
    auto entries = ReadWithConfigParser(gv.OptionIni, &sections);
    // OPTION.ini holds the SETUP section only.
    ASSERT_EQ(sections, std::vector<std::string>{"SETUP"});
    std::vector<std::string> expectedKeys;
    for (const auto& s : config::SettingsTable()) {
        if (s.saved)
            expectedKeys.push_back(s.key);
    }
    // DB_VERSION was written first by the schema upgrade; the rest in save order.
    ASSERT_EQ(entries.size(), expectedKeys.size() + 1);
    EXPECT_EQ(entries[0].key, "DB_VERSION");
    EXPECT_EQ(entries[0].value, "1");
    const config::SetupValues mem = gv.SetupCopy();
    for (size_t i = 0; i < expectedKeys.size(); ++i) {
        const auto& e = entries[i + 1];
        EXPECT_EQ(e.section, "SETUP");
        EXPECT_EQ(e.key, expectedKeys[i]);
        // Each written value equals what SettingValue reports from memory.
        EXPECT_EQ(e.value, gv.SettingValue(e.key)) << e.key;
    }
    EXPECT_EQ(expectedKeys.front(), "DOWNIP");
    EXPECT_EQ(expectedKeys.back(), "ED907_YN");
    // There are 32 saved keys, from DOWNIP to ED907_YN.
    EXPECT_EQ(expectedKeys.size(), 32u);

    // The next start reads what was saved.
    m_gv.reset();
    // A new instance reads the saved file, so the settings survive a restart.
    TGV& again = Create();
    EXPECT_EQ(again.Setup().Read()->NOCVM_YN, Cp("서명"));
    EXPECT_EQ(again.Setup().Read()->SCMC_CD, "AB'C;D#E");
    EXPECT_EQ(again.Setup().Read()->PASS_WD, Digest("secret          "));
    EXPECT_TRUE(again.CheckPassword("secret"));
    // The saved digest replaces the initial one, so the initial password no longer opens.
    EXPECT_FALSE(again.CheckPassword("907358"));
}

TEST_F(Settings, VanTableFileHasThreeDigitSectionsInKeyOrder)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not available";
    TGV& gv = Create();
    // Clears rows left from start-up before filling rows 1 and 2.
    gv.CLEAR_SHOP();
    gv.Setup().Write()->SHOP_COUNT = "2";
    {
        auto shop = gv.Vans().Write();
        (*shop)[1] = {"PEXA",    "1234567", Cp("가맹점 하나"), "1234567890", "Kim", "02-000-0000",
                      "Seoul 1", "3",       "10.0.0.1",        "4100",       "Y"};
        (*shop)[2] = {"VEL",   "7654321", "O'Shop",   "0987654321", "Lee", "031",
                      "Busan", "1",       "10.0.0.2", "4200",       "N"};
    }
    gv.SAVE_SHOP();
    std::vector<std::string> sections;
    auto entries = ReadWithConfigParser(gv.ShopIni, &sections);
    EXPECT_EQ(sections, (std::vector<std::string>{"001", "002"}));
    const char* keys[] = {"VAN",  "TID",      "NAME",   "BUSID",    "OWNER", "TELNO",
                          "ADDR", "VAN_RATE", "VAN_IP", "VAN_PORT", "TCP_YN"};
    // Two rows of eleven keys. entries[2] is row 1's NAME, and entries[13] is row 2's NAME (11 +
    // 2).
    ASSERT_EQ(entries.size(), 22u);
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].key, keys[i % 11]);
    EXPECT_EQ(entries[2].value, Cp("가맹점 하나"));
    EXPECT_EQ(entries[13].value, "O'Shop");
    EXPECT_EQ(common::IniReadString("SETUP", "SHOP_COUNT", gv.OptionIni, ""), "2");

    // Reload: rows back, use counters zero.
    (*gv.Vans().Write())[1].UseCount = 2;
    // ReloadSetup reruns LoadSetup and LOAD_SHOP, which rebuild the rows and zero UseCount.
    gv.ReloadSetup();
    EXPECT_EQ(gv.ShopRowCopy(2).NAME, "O'Shop");
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 0);
    EXPECT_TRUE(gv.CheckTid("7654321"));
    // A shortened TID does not match.
    EXPECT_FALSE(gv.CheckTid("765432"));

    // No rows: SHOP_COUNT "0" and an empty file.
    gv.CLEAR_SHOP();
    gv.Setup().Write()->SHOP_COUNT = "0";
    gv.SAVE_SHOP();
    EXPECT_TRUE(fs::exists(gv.ShopIni));
    // With no rows, the file exists but holds zero bytes.
    EXPECT_EQ(fs::file_size(gv.ShopIni), 0u);
    EXPECT_EQ(common::IniReadString("SETUP", "SHOP_COUNT", gv.OptionIni, ""), "0");
}

TEST_F(Settings, ShopCountAboveTenIsCutToTen)
{
    std::vector<std::array<std::string, 3>> rows;
    // TIDs run from 1000011 to 1000022, so row 10 gets 1000020.
    for (int i = 1; i <= 12; ++i)
        rows.push_back({"PEXA", "10000" + std::to_string(10 + i), "1"});
    Write("SETUP/SHOP.ini", ShopIni(rows));
    Write("SETUP/OPTION.ini", "[SETUP]\r\nSHOP_COUNT=12\r\nMULTI_YN=Y\r\n");
    TGV& gv = Create();
    EXPECT_EQ(gv.ShopCount(), 10);
    EXPECT_EQ(gv.Setup().Read()->SHOP_COUNT, "10");
    EXPECT_EQ(gv.ShopRowCopy(10).TID, "1000020");
    // LoadSetup and LOAD_SHOP each log the cut once.
    EXPECT_GE(LogCount("SHOP_COUNT 12 above 10"), 2); // LoadSetup and LOAD_SHOP
    // Saving a table the window let grow past 10 rows writes 10 of them.
    gv.Setup().Write()->SHOP_COUNT = "11";
    gv.SaveSetup();
    gv.SAVE_SHOP();
    EXPECT_EQ(common::IniReadString("SETUP", "SHOP_COUNT", gv.OptionIni, ""), "10");
    // SAVE_SHOP writes sections 001 to 010 only.
    EXPECT_EQ(common::IniSectionList(gv.ShopIni).size(), 10u);
    // Rotation never walks past row 10.
    for (int i = 0; i < 25; ++i) {
        transaction::Transaction tx;
        tx.Req[1] = "D1";
        ASSERT_TRUE(gv.SEL_VAN(tx));
        EXPECT_FALSE(tx.Req[11].empty());
    }
}

TEST_F(Settings, PasswordDigestAndTheInitialPasswordSetting)
{
    TGV& gv = Create();
    struct Case
    {
        std::string typed;
        bool accepted;
    } cases[] = {{"907358", true}, {"907358 ", true}, {"90735", false}, {"", false}, {"907359", false}};
    for (const auto& c : cases)
        EXPECT_EQ(gv.CheckPassword(c.typed), c.accepted) << "'" << c.typed << "'";
    EXPECT_EQ(gv.SHA256("907358").size(), 64u);
    EXPECT_EQ(gv.SHA256("907358"), Digest("907358          "));

    // A 20-character password is judged by its first 16 characters.
    gv.Setup().Write()->PASS_WD = gv.SHA256("ABCDEFGHIJKLMNOPQRST");
    // Only the first 16 characters are hashed, so any password sharing them matches. Fifteen
    // characters do not.
    EXPECT_TRUE(gv.CheckPassword("ABCDEFGHIJKLMNOP"));
    EXPECT_TRUE(gv.CheckPassword("ABCDEFGHIJKLMNOPXXXX"));
    EXPECT_FALSE(gv.CheckPassword("ABCDEFGHIJKLMNO"));

    // The installer moves the initial password.
    Write("SETUP/OPTION.ini", "[SETUP]\r\nINIT_PASS_WD=1357\r\nPASS_WD=   \r\n");
    // A PASS_WD of only blanks is read as empty, so after the reload the digest of the new
    // INIT_PASS_WD is used.
    gv.ReloadSetup();
    EXPECT_TRUE(gv.CheckPassword("1357"));
    EXPECT_FALSE(gv.CheckPassword("907358"));

    // Without the library's digest nothing matches.
    TGV::SetPSHA256(nullptr);
    // A null seam makes SHA256 return an empty string. The seam returning -1 does the same.
    EXPECT_EQ(gv.SHA256("1357"), "");
    EXPECT_FALSE(gv.CheckPassword("1357"));
    TGV::SetPSHA256([](const unsigned char*, int, unsigned char*) { return -1; });
    EXPECT_FALSE(gv.CheckPassword("1357"));
}

TEST_F(Settings, WindowLayoutIsReadOnlyForSectionsInUse)
{
    // WIDTH=abc reads as 0, SIGN is off so its TOP is ignored, and PIN's DISP_KEY_TEXT_HEIGHT is
    // not in its key list.
    Write("SETUP/UI.ini",
          "[INFO]\r\nVER=3\r\n"
          "[MAIN]\r\nUSE=Y\r\nTOP=10\r\nWIDTH=abc\r\nIMAGE_MSG_FILE=msg.png\r\nHW_AUTH_TEXT_LEFT=7\r\n"
          "COUNTER_TEXT_WIDTH=44\r\n"
          "[SIGN]\r\nUSE=N\r\nTOP=99\r\n"
          "[KEYIN]\r\nUSE=Y\r\n010_BUTTON_LEFT=5\r\n9_IMAGE_FILE=nine.bmp\r\n"
          "[PIN]\r\nUSE=Y\r\nDISP_KEY_TEXT_HEIGHT=12\r\n");
    TGV& gv = Create();
    EXPECT_EQ(gv.UI().VER, "3");
    EXPECT_TRUE(gv.UI().MAIN.use);
    EXPECT_EQ(gv.UI().MAIN.Num("TOP"), 10);
    EXPECT_EQ(gv.UI().MAIN.Num("WIDTH"), 0); // not a number
    EXPECT_EQ(gv.UI().MAIN.Image("IMAGE_MSG_FILE"), "msg.png");
    EXPECT_EQ(gv.UI().MAIN.Num("HW_AUTH_TEXT_LEFT"), 7);
    EXPECT_EQ(gv.UI().MAIN.Num("COUNTER_TEXT_WIDTH"), 44);
    // MAIN's HW_AUTH_TEXT has no colour key.
    EXPECT_EQ(gv.UI().MAIN.numbers.count("HW_AUTH_TEXT_FONT_COLOR"), 0u);
    EXPECT_FALSE(gv.UI().SIGN.use);
    EXPECT_EQ(gv.UI().SIGN.Num("TOP"), 0);
    EXPECT_EQ(gv.UI().KEYIN.Num("010_BUTTON_LEFT"), 5);
    EXPECT_EQ(gv.UI().KEYIN.Image("9_IMAGE_FILE"), "nine.bmp");
    // The key text height is not set in the file, so it takes its default of 30.
    EXPECT_EQ(gv.UI().KEYIN.Num("DISP_KEY_TEXT_HEIGHT"), 30);
    EXPECT_EQ(gv.UI().KEYIN.numbers.count("DISP_KEY_TEXT_FONT_COLOR"), 1u);
    // The PIN window has no number-pad keys.
    EXPECT_EQ(gv.UI().PIN.numbers.count("DISP_KEY_TEXT_HEIGHT"), 0u);
}

TEST_F(Settings, UnwritableProgramFolderLeavesDefaultsAndALogLine)
{
    // A program folder below a plain file can never be created.
    Write("blocker", "x");
    // A path below a plain file cannot be created, so every folder creation fails.
    common::SetProgramFolder(Path("blocker/home"));
    TGV& gv = Create();
    EXPECT_GE(LogCount("Can not create folder"), 1);
    // The test expects an SV.01 exception line at start-up and an SV.02 line from the insert
    // below.
    EXPECT_GE(LogCount("Except SV.01"), 1);
    // Settings still fall back to their defaults.
    EXPECT_EQ(gv.Setup().Read()->HTTP_PORT, "8090");
    EXPECT_EQ(gv.Setup().Read()->PASS_WD, Digest("907358          "));
    EXPECT_FALSE(gv.SelectDB_Trlog("x").has_value());
    gv.insertDB_Trlog("k", "v"); // logged, not fatal
    EXPECT_GE(LogCount("Except SV.02"), 1);
}

TEST_F(Settings, OtherThreadsReadWhileTheMainThreadReloads)
{
    // The readers compare against values that every reload reproduces, so any change seen during a
    // reload counts as wrong.
    Write("SETUP/OPTION.ini", "[SETUP]\r\nSHOP_COUNT=2\r\nMULTI_YN=Y\r\nCHARSET=UTF-8\r\n");
    Write("SETUP/SHOP.ini", ShopIni({{"PEXA", "1111111", "3"}, {"VEL", "2222222", "1"}}));
    TGV& gv = Create();
    gv.insertDB_Trlog("K1", "reply");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // What the socket and HTTP threads read: settings, row 1, the BIN table, stored replies.
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (gv.SettingValue("CHARSET") != "UTF-8")
                    ++wrong;
                if (gv.ShopRowCopy(1).TID != "1111111")
                    ++wrong;
                // The result is discarded. The call only reads while Load_Valetinfo replaces the
                // table.
                gv.BinRows();
                auto r = gv.SelectDB_Trlog("K1");
                if (!r || *r != "reply")
                    ++wrong;
            }
        });
    }
    // The main thread reloads settings, VAN rows and BIN table, and runs a rotation, 30 times
    // while the readers run.
    for (int i = 0; i < 30; ++i) {
        gv.ReloadSetup();
        gv.Load_Valetinfo();
        transaction::Transaction tx;
        tx.Req[1] = "D1";
        EXPECT_TRUE(gv.SEL_VAN(tx));
    }
    stop = true;
    for (auto& th : readers)
        th.join();
    // No reader saw a missing or different value.
    EXPECT_EQ(wrong.load(), 0);
}
