/*
 * Holds the agent's process-wide configuration object. Create makes the single instance: it builds
 * the folders, then loads the window layout, the SETUP settings with the database, the VAN table
 * and the BIN table. Destroy tears it down. Settings and VAN rows live in holders (m_setup,
 * m_vans) reached through Read and Write handles, and callers elsewhere get copies by key or by
 * row number. The paths here that walk VAN rows 1..count first clamp SHOP_COUNT to kMaxShop, with
 * a log line when a stored count is larger. The password digest and the log output go through
 * replaceable function seams under one mutex, and each seam is copied out before it is called.
 */
#include "config/TGV.h"

#include "common/files.h"
#include "common/ini.h"
#include "common/sysinfo.h"
#include "common/text.h"
#include "common/wipe.h"
#include "platform/cp949.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace config {

namespace {

// Set and cleared only by Create and Destroy. GV() and Instance() read it without a lock, so
// creation and destruction must not overlap with its users.
std::unique_ptr<TGV> g_instance;

// Guards only g_psha256 and g_logSink.
std::mutex g_seamLock;
// Empty until SetPSHA256 is called. While it is empty, SHA256 returns an empty string and no
// password matches.
PSHA256Func g_psha256;
std::function<void(const std::string&)> g_logSink;

const char* const kSetup = "SETUP";
// These are the eleven SHOP.ini keys in write order. kShopMembers must list the matching VanRow
// fields at the same index, because the loops pair the two arrays by position.
const char* const kShopKeys[] = {"VAN",  "TID",      "NAME",   "BUSID",    "OWNER", "TELNO",
                                 "ADDR", "VAN_RATE", "VAN_IP", "VAN_PORT", "TCP_YN"};
std::string VanRow::*const kShopMembers[] = {
    &VanRow::VAN,  &VanRow::TID,      &VanRow::NAME,   &VanRow::BUSID,    &VanRow::OWNER, &VanRow::TELNO,
    &VanRow::ADDR, &VanRow::VAN_RATE, &VanRow::VAN_IP, &VanRow::VAN_PORT, &VanRow::TCP_YN};

// Gives the section name for row n, zero-padded to three digits: row 1 is "001" and row 10 is
// "010".
std::string ShopSection(int n)
{
    return common::PadLeft(std::to_string(n), 3, '0');
}

const SettingInfo* FindSetting(std::string_view key)
{
    for (const auto& s : SettingsTable()) {
        if (key == s.key)
            return &s;
    }
    return nullptr;
}

// SHOP_COUNT as a row count: 0 when not a number; the table holds 10 rows, so
// a larger count is cut to 10 with a log line instead of reaching past it.
int ShopCountOf(const std::string& text, const char* where)
{
    int n = common::StrToIntTrim(text, 0);
    // A negative count reads as no rows, and no log line is written.
    if (n < 0)
        return 0;
    if (n > kMaxShop) {
        // where is padded to 15 characters, so the caller's name lines up like the other
        // [time][tag][text] lines.
        TGV::Log("[" + TGV::TimeStamp() + "][" + common::PadRight(where, 15, ' ') + "][SHOP_COUNT " +
                 std::to_string(n) + " above " + std::to_string(kMaxShop) + ": only rows 1-" +
                 std::to_string(kMaxShop) + " are used]");
        return kMaxShop;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// instance, seams

TGV& GV()
{
    // Precondition: Create has run and Destroy has not. Unlike Instance(), this returns a
    // reference, never null.
    return *g_instance;
}

TGV& TGV::Create()
{
    // A second Create returns the existing instance without loading anything again.
    if (!g_instance) {
        g_instance = std::make_unique<TGV>();
        g_instance->DataModuleCreate();
    }
    return *g_instance;
}

void TGV::Destroy()
{
    if (g_instance) {
        // The database is closed while the instance can still be reached through GV().
        g_instance->DataModuleDestroy();
        g_instance.reset();
    }
}

TGV* TGV::Instance()
{
    return g_instance.get();
}

namespace {
std::string WithoutTrailingSlash(std::string folder)
{
    // Strips any number of trailing slashes but keeps a lone "/". For example, "/opt/app//"
    // becomes "/opt/app" and "/" stays "/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}
std::array<std::string, 10> ReadVersionInfo()
{
    std::array<std::string, 10> info;
    common::GetVersionInfo(info, "orvantis");
    return info;
}
} // namespace

TGV::TGV() : TGV(common::ProgramFolder()) {}

TGV::TGV(const std::string& programFolder)
    : m_base(WithoutTrailingSlash(programFolder)), VersionInfo(ReadVersionInfo())
{
}

TGV::~TGV() = default;

void TGV::SetPSHA256(PSHA256Func f)
{
    std::lock_guard<std::mutex> g(g_seamLock);
    g_psha256 = std::move(f);
}

void TGV::SetLogSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> g(g_seamLock);
    g_logSink = std::move(sink);
}

void TGV::Log(const std::string& line)
{
    // The sink is copied under the lock and called after the lock is released. A sink that itself
    // logs or replaces the sink therefore does not deadlock on g_seamLock.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> g(g_seamLock);
        sink = g_logSink;
    }
    if (sink)
        sink(line);
    else
        common::WriteLog(line);
}

std::string TGV::TimeStamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Takes the milliseconds within the current second from the same time point as the seconds,
    // giving for example 12:03:07.045.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // localtime_r is the POSIX reentrant form, so concurrent calls do not share a static tm.
    localtime_r(&t, &tm);
    // HH:MM:SS.mmm is 12 characters plus the terminator, so 16 bytes are enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// ---------------------------------------------------------------------------
// creation and destruction

void TGV::DataModuleCreate()
{
    // 1. Folders below the program folder (the paths are fixed at construction).
    for (const std::string* dir :
         {&LogPath, &DataPath, &DbPath, &SetupPath, &RecvPath, &VanPexaPath, &VanVelPath, &VanQuentrPath}) {
        // Each folder is tried even after an earlier one fails. The message goes to stderr as well
        // as through Log.
        if (!common::ForceDirectories(*dir)) {
            // The agent keeps serving; settings read as their defaults.
            std::string line = "[" + TimeStamp() + "][TGV            ][Can not create folder " + *dir +
                               " : check that the program folder exists and is writable]";
            std::cerr << line << std::endl;
            Log(line);
        }
    }

    // 2. Identification: the terminal has reported nothing yet.
    m_terminal.Set({});

    // 3. Layout, settings (with the database), VAN table, BIN table, schema.
    UILoad();
    // LoadSetup also calls Make_DB, so in this sequence the database step comes after the settings
    // and before UPDATE_DBFILE.
    LoadSetup();
    // Reads SHOP_COUNT from OPTION.ini itself, not from the settings just loaded.
    LOAD_SHOP();
    Load_Valetinfo();
    UPDATE_DBFILE();

    // 4. A receipt of the last run is not reprinted.
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing.
    std::filesystem::remove(LastPrtFile, ec);
}

void TGV::DataModuleDestroy()
{
    std::error_code ec;
    if (!LastPrtFile.empty())
        std::filesystem::remove(LastPrtFile, ec);
    // Runs after the file removal. A removal failure is swallowed through ec.
    m_db.Close();
}

// ---------------------------------------------------------------------------
// settings

void TGV::LoadSetup()
{
    // The settings are filled in a local object and stored with one Set at the end, so m_setup is
    // not changed key by key.
    SetupValues v;
    for (const auto& s : SettingsTable()) {
        // A loaded key missing from OPTION.ini takes its table default.
        if (s.loaded)
            v.*s.member = common::IniReadString(kSetup, s.key, OptionIni, SettingDefault(s.key));
    }
    v.DB_VERSION = common::IniReadString(kSetup, "DB_VERSION", OptionIni, "0");
    int count = ShopCountOf(v.SHOP_COUNT, "LoadSetup");
    // Only a count above kMaxShop is rewritten, so "12" becomes "10". Negative or non-numeric text
    // is kept as it is, and ShopCount reads it as 0.
    if (common::StrToIntTrim(v.SHOP_COUNT, 0) > kMaxShop)
        v.SHOP_COUNT = std::to_string(count);
    // A PASS_WD of only blanks counts as empty. With no digest seam, this leaves PASS_WD empty.
    if (common::Trim(v.PASS_WD).empty())
        v.PASS_WD = SHA256(v.INIT_PASS_WD); // memory only
    m_setup.Set(std::move(v));
    Make_DB(DbFile);
}

void TGV::SaveSetup()
{
    // Works on a value copy, so nothing here holds the settings while files are written.
    SetupValues v = SetupCopy();
    int count = ShopCountOf(v.SHOP_COUNT, "SaveSetup");
    if (common::StrToIntTrim(v.SHOP_COUNT, 0) > kMaxShop) {
        v.SHOP_COUNT = std::to_string(count);
        // The clamped count is also stored back, so memory and file agree after saving.
        m_setup.Write()->SHOP_COUNT = v.SHOP_COUNT;
    }
    for (const auto& s : SettingsTable()) {
        if (s.saved)
            common::IniWriteString(kSetup, s.key, v.*s.member, OptionIni);
    }
}

void TGV::LOAD_SHOP()
{
    // The count comes from the file, not from memory. An in-memory SHOP_COUNT raised but not yet
    // saved does not load extra rows.
    int count = ShopCountOf(common::IniReadString(kSetup, "SHOP_COUNT", OptionIni, "0"), "LOAD_SHOP");
    // A fresh table: rows above count are default-constructed, and rows 1..count get UseCount 0,
    // so every reload restarts the rotation.
    VanRows rows;
    for (int n = 1; n <= count; ++n) {
        const std::string section = ShopSection(n);
        for (size_t k = 0; k < std::size(kShopKeys); ++k)
            rows[n].*kShopMembers[k] = common::IniReadString(section, kShopKeys[k], ShopIni, "");
        rows[n].UseCount = 0;
    }
    m_vans.Set(std::move(rows));
}

void TGV::CLEAR_SHOP()
{
    // The setup handle is a temporary released at the end of this statement, before the VAN table
    // is locked. The two are never held together.
    m_setup.Write()->SHOP_COUNT.clear();
    auto rows = m_vans.Write();
    for (int n = 1; n <= kMaxShop; ++n) {
        // Every string field of all kMaxShop rows is emptied. UseCount is left as it is.
        for (auto m : kShopMembers)
            ((*rows)[n].*m).clear();
    }
}

void TGV::SAVE_SHOP()
{
    std::error_code ec;
    // Removing and recreating the file drops sections of rows that no longer exist. For example,
    // section 003 disappears after the count falls from 3 to 2.
    std::filesystem::remove(ShopIni, ec);
    // An empty table leaves an empty file, as a table with rows leaves its rows.
    std::ofstream(ShopIni, std::ios::binary | std::ios::trunc);
    SetupValues v = SetupCopy();
    int count = ShopCountOf(v.SHOP_COUNT, "SAVE_SHOP");
    if (common::StrToIntTrim(v.SHOP_COUNT, 0) > kMaxShop) {
        v.SHOP_COUNT = std::to_string(count);
        m_setup.Write()->SHOP_COUNT = v.SHOP_COUNT;
    }
    common::IniWriteString(kSetup, "SHOP_COUNT", v.SHOP_COUNT, OptionIni);
    for (int n = 1; n <= count; ++n) {
        // Each row is copied on its own, so no VAN-table handle is held while the file is written.
        VanRow row = ShopRowCopy(n);
        const std::string section = ShopSection(n);
        for (size_t k = 0; k < std::size(kShopKeys); ++k)
            common::IniWriteString(section, kShopKeys[k], row.*kShopMembers[k], ShopIni);
    }
}

void TGV::ReloadSetup()
{
    LoadSetup();
    LOAD_SHOP();
}

bool TGV::CheckTid(const std::string& tid)
{
    // Like LOAD_SHOP, this counts rows from the saved SHOP_COUNT. The TID must match exactly, so a
    // prefix of a TID does not count.
    int count = ShopCountOf(common::IniReadString(kSetup, "SHOP_COUNT", OptionIni, "0"), "CheckTid");
    auto rows = m_vans.Read();
    for (int n = 1; n <= count; ++n) {
        if ((*rows)[n].TID == tid)
            return true;
    }
    return false;
}

bool TGV::SetSetting(std::string_view key, const std::string& value)
{
    const SettingInfo* s = FindSetting(key);
    if (s == nullptr)
        return false;
    auto w = m_setup.Write();
    SetupValues& v = *w;
    // The value is changed in memory only, until SaveSetup writes it. Any table key is accepted,
    // including read-only keys and DB_VERSION.
    v.*s->member = value;
    return true;
}

std::string TGV::SettingValue(std::string_view key) const
{
    const SettingInfo* s = FindSetting(key);
    // An unknown key and a key with an empty value both give an empty string.
    if (s == nullptr)
        return {};
    auto r = m_setup.Read();
    const SetupValues& v = *r;
    return v.*s->member;
}

VanRow TGV::ShopRowCopy(int n) const
{
    // An out-of-range n, including 0, gives a default VanRow without reading the table.
    if (n < 1 || n > kMaxShop)
        return {};
    return (*m_vans.Read())[n];
}

int TGV::ShopCount() const
{
    int n = common::StrToIntTrim(SettingValue("SHOP_COUNT"), 0);
    // Clamped to 0..kMaxShop without a log line: "15" gives 10 and "abc" gives 0.
    return n < 0 ? 0 : (n > kMaxShop ? kMaxShop : n);
}

// ---------------------------------------------------------------------------
// helpers

std::string TGV::SHA256(const std::string& text) const
{
    PSHA256Func f;
    {
        std::lock_guard<std::mutex> g(g_seamLock);
        f = g_psha256;
    }
    if (!f)
        return {};
    // The digest covers exactly 16 bytes: the text cut or blank-padded to 16.
    std::string input = common::PadRight(std::string_view(text).substr(0, 16), 16, ' ');
    unsigned char out[32] = {};
    // The seam receives exactly 16 bytes and fills 32. A negative return counts as failure.
    int rc = f(reinterpret_cast<const unsigned char*>(input.data()), 16, out);
    // The padded copy of the password is wiped as soon as it has been hashed.
    common::WipeString(input);
    if (rc < 0)
        return {};
    static const char* hex = "0123456789ABCDEF";
    std::string digest;
    digest.reserve(64);
    // Each byte becomes two upper-case hex digits, so a successful digest is always 64 characters
    // long.
    for (unsigned char b : out) {
        digest += hex[b >> 4];
        digest += hex[b & 0x0F];
    }
    return digest;
}

bool TGV::CheckPassword(const std::string& password) const
{
    std::string digest = SHA256(password);
    // An empty digest, from a missing or failing seam, never matches, even against an empty stored
    // value.
    if (digest.size() != 64)
        return false;
    // The stored value is trimmed and upper-cased before comparing, so a lower-case digest in
    // OPTION.ini still matches.
    std::string stored = common::Trim(SettingValue("PASS_WD"));
    if (stored.size() != digest.size())
        return false;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(stored[i])) != digest[i])
            return false;
    }
    return true;
}

bool TGV::CheckCardNo(const std::string& text)
{
    // Only digits and '=' pass: "1234=5678" is accepted and "1234 5678" is not.
    if (text.empty())
        return false;
    for (char c : text) {
        if (!(c >= '0' && c <= '9') && c != '=')
            return false;
    }
    return true;
}

std::string TGV::MakeReqLogMsg(const std::string& request)
{
    // Card data for cancellation (20), barcode (22), signature (25), token (33),
    // bonus card number (36) and field 18 never reach the log in the clear.
    auto masked = [](int field) {
        return field == 18 || field == 20 || field == 22 || field == 25 || field == 33 || field == 36;
    };
    std::string out;
    out.reserve(request.size());
    // Fields are the pieces ended by '^', numbered from 1. A masked field keeps its length as
    // asterisks, so field 18 holding "12345" is written as "*****^".
    size_t pos = 0;
    int field = 1;
    for (size_t caret; (caret = request.find('^', pos)) != std::string::npos; pos = caret + 1, ++field) {
        size_t len = caret - pos;
        if (masked(field))
            out.append(len, '*');
        else
            out.append(request, pos, len);
        out += '^';
    }
    return out;
}

} // namespace config
