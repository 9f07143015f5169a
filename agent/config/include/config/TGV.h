#pragma once
// TGV: the agent's global data module. One instance, created at start before
// every other module (`TGV::Create()`), reached everywhere through `GV()`.
// It owns the folders under the program folder, the settings of
// SETUP/OPTION.ini (section SETUP) as text, the VAN table (SETUP/SHOP.ini) and
// the VAN selection over it, the BIN table (SETUP/VALET.ini), the layout values
// of the customer windows (SETUP/UI.ini), the identification strings and the
// transaction database. The running transaction is not here: it is a
// `transaction::Transaction` the dispatcher creates for each request, and the
// VAN selection and the database row work on the one they are handed.
//
// Threads. What another thread may read is either fixed when the object is
// built (the folder and file paths, the version strings, the window layout:
// const) or sits in a `common::Guarded` (settings, VAN table with its use
// counters, BIN table, the terminal's identification values), reached only
// through a view that holds its lock. The reloads (LoadSetup, LOAD_SHOP,
// Load_Valetinfo, ReloadSetup) are called on the main thread; the socket
// server's "RL" and "KB" hand them over through the blocking cross-thread call
// a transaction uses, so a reload never overlaps a transaction. TGV never
// holds a lock while it logs or calls another module. The database has its
// own lock (storage::TransactionDb) and may be queried from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "storage/TransactionDb.h"
#include "transaction/Transaction.h"

namespace config {

// Settings of OPTION.ini section SETUP, each as text (CP949), named after its key.
struct SetupValues
{
    std::string DOWNIP, DOWNPORT, PAD_PORT, PAD_SPEED, PAD_YN, PRT_PORT, PRT_SPEED, PRT_YN, DSC_YN, SLIP_YN;
    std::string HTTP_PORT, CHARSET, NOCVM_YN, FALLBACK, TIT_YN, TIT_MOUT_YN, TIT_MOTOR_YN, BLE_YN, BAT;
    std::string MULTI_YN, DISP_YN, SHOP_COUNT, SCMC_CD, PASS_WD, SETTID_CAN_YN, CASH_PAD_YN, DISP_MULBT_YN;
    std::string QUICKPASS_YN, TIT_WAIT_UNLOCK_YN, TIT_READ_UNLOCK_YN, RECEIVE_TYPE, DISP_HISTORY_YN, ED907_YN;
    std::string DB_VERSION;
    // Installer settings, read only (never written by SaveSetup):
    std::string INIT_PASS_WD;       // password that applies while PASS_WD is blank ("907358")
    std::string SOCK_ALL_ADDR_YN;   // "Y": the request socket listens on every address ("N": loopback)
    std::string SOCK_MAX_CONN;      // simultaneous request connections ("100")
    std::string SOCK_IDLE_SEC;      // seconds a connection may stay silent before it is closed ("15")
    std::string INPUT_MAX_WAIT_SEC; // longest customer input step without a count-down ("600")
    std::string HTTP_ALLOW_ORIGINS; // sites whose web pages may use the HTTP gateway ("": any page)
};

// One setting: key, default, and whether SaveSetup writes it.
struct SettingInfo
{
    const char* key;
    const char* defaultValue; // UTF-8 in source; stored as CP949
    std::string SetupValues::*member;
    bool loaded; // read by LoadSetup
    bool saved;  // written by SaveSetup (in table order)
};
// Every setting in the order SaveSetup writes them (keys not saved follow).
const std::vector<SettingInfo>& SettingsTable();
// The default value of a key as CP949 text (empty for an unknown key).
std::string SettingDefault(std::string_view key);

// One row of the VAN table (SHOP.ini section "001" ... "010").
struct VanRow
{
    std::string VAN, TID, NAME, BUSID, OWNER, TELNO, ADDR, VAN_RATE, VAN_IP, VAN_PORT, TCP_YN;
    int UseCount = 0; // memory only: approvals routed to the row in this rotation cycle
};
constexpr int kMaxShop = 10;
using VanRows = std::array<VanRow, kMaxShop + 1>; // rows 1..10; [0] unused

// One row of the BIN table TBVL.
struct BinRow
{
    std::string BIN; // 6
    std::string TID; // 10
    std::string CCD; // 2
};

// One section of UI.ini. Only read when USE is "Y".
struct UiSection
{
    bool use = false;
    std::map<std::string, int> numbers;        // positions, sizes, font sizes and colours
    std::map<std::string, std::string> images; // file names
    int Num(const std::string& key) const;     // 0 when missing
    std::string Image(const std::string& key) const;
};
struct UiLayout
{
    std::string VER; // section INFO
    UiSection MAIN, SIGN, KEYIN, PIN;
};

// What the terminal reported about itself (filled by the device I/O module).
struct TerminalIds
{
    std::array<std::string, 3> HwId;           // the first three distinct identification values
    std::array<std::string, 3> IntegrityCheck; // latest integrity-check results, newest first
};

// Signature of the Pexa library's SHA-256 entry point: 16 input bytes, their
// count, a 32-byte output area; negative on failure.
using PSHA256Func = std::function<int(const unsigned char* input, int length, unsigned char* output)>;

class TGV final
{
    const std::string m_base; // the program folder without a trailing "/"; first: the paths build on it

public:
    // Creation (DataModuleCreate) and destruction (DataModuleDestroy) of the
    // one instance. Create builds the folders below common::ProgramFolder().
    static TGV& Create();
    static void Destroy();
    static TGV* Instance(); // nullptr before Create

    TGV(); // below common::ProgramFolder()
    explicit TGV(const std::string& programFolder);
    ~TGV();
    TGV(const TGV&) = delete;
    TGV& operator=(const TGV&) = delete;

    // Creates the folders, reads layout, settings, VAN and BIN tables, opens
    // the database. Before any other thread uses the object.
    void DataModuleCreate();
    void DataModuleDestroy();

    // ---- Pexa library and logging seams ------------------------------------
    // Binds PSHA256. The agent passes the Pexa library's entry point before
    // Create (creation computes the digest of the initial password):
    //   config::TGV::SetPSHA256(&PSHA256);   // from pexa/pexa.h, library "pexa"
    // Tests pass a stand-in. Unbound (or failing), SHA256 returns an empty
    // text and no password matches.
    static void SetPSHA256(PSHA256Func f);
    // Where TGV's log lines go (default: common::WriteLog to the daily log).
    // TGV never calls the sink while it holds a lock.
    static void SetLogSink(std::function<void(const std::string&)> sink);
    static void Log(const std::string& line);
    // "hh:nn:ss.zzz" of the local clock, as every log line starts.
    static std::string TimeStamp();

    // ---- settings ----------------------------------------------------------
    common::Guarded<SetupValues>& Setup() { return m_setup; }
    const common::Guarded<SetupValues>& Setup() const { return m_setup; }
    void LoadSetup();   // every key (defaults), blank PASS_WD -> SHA256(INIT_PASS_WD), then Make_DB
    void SaveSetup();   // the keys in SettingsTable() order
    void ReloadSetup(); // LoadSetup, then LOAD_SHOP (the "RL" command, closing of the settings window)
    // One setting by INI key: a copy; empty when the key is unknown.
    std::string SettingValue(std::string_view key) const;
    SetupValues SetupCopy() const { return m_setup.Copy(); }
    // Sets one setting in memory only (the dispatcher: CHARSET from request
    // field 24, DISP_YN from field 30); false for an unknown key.
    bool SetSetting(std::string_view key, const std::string& value);

    // ---- VAN table ---------------------------------------------------------
    common::Guarded<VanRows>& Vans() { return m_vans; }
    const common::Guarded<VanRows>& Vans() const { return m_vans; }
    void LOAD_SHOP();
    void CLEAR_SHOP();
    void SAVE_SHOP();
    bool CheckTid(const std::string& tid);
    VanRow ShopRowCopy(int n) const; // row 1..10; empty row otherwise
    int ShopCount() const;           // SHOP_COUNT as an integer, 0..10

    // ---- VAN selection -----------------------------------------------------
    // They read the transaction code (request slot 1) and may rewrite the
    // terminal id (slot 11) and the VAN code (slot 26) of the transaction.
    bool SEL_VAN(transaction::Transaction& tx);
    // The row of slots 11 and 26, 1..10 (0: none); also kept as tx.VanIdx.
    int GET_VAN_IDX(transaction::Transaction& tx);
    std::string GET_TID(transaction::Transaction& tx);
    // Exhausts the share of the transaction's row (a failed approval).
    void FULL_VANCNT(transaction::Transaction& tx);
    void RESET_CHECK_VANCNT();
    void RESET_VANCNT();

    // ---- BIN table ---------------------------------------------------------
    common::Guarded<std::vector<BinRow>>& Bins() { return m_bins; }
    bool Load_Valetinfo();
    std::vector<BinRow> BinRows() const { return m_bins.Copy(); }
    // Pure parse of a PEXA_BIN value into rows; false on a format error, a
    // repeated BIN, or no rows.
    static bool ParseValet(const std::string& value, std::vector<BinRow>& rows);

    // ---- the terminal's identification -------------------------------------
    common::Guarded<TerminalIds>& Terminal() { return m_terminal; }
    const common::Guarded<TerminalIds>& Terminal() const { return m_terminal; }

    // ---- window layout (read once by DataModuleCreate) ----------------------
    const UiLayout& UI() const { return m_ui; }

    // ---- helpers -----------------------------------------------------------
    std::string SHA256(const std::string& text) const;
    // True when `password` is the settings password (its digest equals PASS_WD).
    bool CheckPassword(const std::string& password) const;
    static bool CheckCardNo(const std::string& text);
    // The request for the log: fields 18, 20, 22, 25, 33 and 36 become "*" per character.
    static std::string MakeReqLogMsg(const std::string& request);

    // ---- database (names as the other modules call them) --------------------
    void Make_DB(const std::string& file);
    void UPDATE_DBFILE();
    void insertDB_TranLog(const transaction::Transaction& tx);
    void insertDB_Trlog(const std::string& key, const std::string& reply);
    void insertDB_Sign(const std::string& seed, const std::string& sign);
    common::Expected<std::string> SelectDB_Trlog(const std::string& key);
    common::Expected<std::string> SelectDB_Sign(const std::string& seed);
    // Rows of the host-date range start..end (YYMMDD), for the history window.
    common::Expected<int64_t> SelectDB_Tranlog_CNT(const std::string& startYymmdd,
                                                   const std::string& endYymmdd);
    // The TranLog row of a transaction (what insertDB_TranLog stores); the
    // business number is that of the transaction's VAN row (tx.VanIdx).
    storage::TranLogRecord BuildTranLogRecord(const transaction::Transaction& tx) const;
    storage::TransactionDb& DB() { return m_db; }

    // ---- folders and files (absolute, folders with a trailing "/"), fixed --
    const std::string ProgramPath = m_base + "/";
    // One spelling of the log folder everywhere: the log writer uses "Log".
    const std::string LogPath = ProgramPath + "Log/";
    const std::string DebugPath = ProgramPath + "DEBUG/";
    const std::string DataPath = ProgramPath + "DATA/";
    const std::string DbPath = ProgramPath + "DB/";
    const std::string SetupPath = ProgramPath + "SETUP/";
    const std::string RecvPath = ProgramPath + "RECV/";
    const std::string VanPexaPath = ProgramPath + "VAN/PEXA/";
    const std::string VanVelPath = ProgramPath + "VAN/VEL/";
    const std::string VanQuentrPath = ProgramPath + "VAN/QUENTR/";
    const std::string VanKsnetPath = ProgramPath + "VAN/KSNET/";
    const std::string VanKocesPath = ProgramPath + "VAN/KOCES/";
    const std::string VanKftcPath = ProgramPath + "VAN/KFTC/";
    const std::string OptionIni = SetupPath + "OPTION.ini";
    const std::string ShopIni = SetupPath + "SHOP.ini";
    const std::string ValetIni = SetupPath + "VALET.ini";
    const std::string UiIni = SetupPath + "UI.ini";
    const std::string KtcIni = SetupPath + "KTC.ini";
    const std::string UpdateIni = SetupPath + "UPDATE.ini";
    const std::string ItemsIni = SetupPath + "ITEMS.ini";
    const std::string CmdIni = SetupPath + "CMD.ini";
    const std::string DbFile = DbPath + "Pexa.db";
    const std::string LastPrtFile = DataPath + "LastPrt.txt";
    const std::string LastResultFile = DataPath + "LastResult.txt";
    const std::string RecvFile = RecvPath + "recv.txt";
    const std::string ShopInfoRegKey = "\\SOFTWARE\\PEXA\\ShopInfo\\"; // HKEY_CURRENT_USER, + TID + "\"

    // ---- identification, fixed -------------------------------------------
    const std::string SoftwareId = "ORVANTISR0001";
    const std::array<std::string, 10> VersionInfo; // version strings of the executable

private:
    void UILoad();
    // The selection under the VAN table's write view; log lines are returned
    // and written after the view is released.
    bool selVan(transaction::Transaction& tx, const SetupValues& setup, VanRows& rows,
                std::vector<std::string>& log);
    static void resetCheck(int count, VanRows& rows, std::vector<std::string>& log);

    common::Guarded<SetupValues> m_setup;
    common::Guarded<VanRows> m_vans;
    common::Guarded<std::vector<BinRow>> m_bins;
    common::Guarded<TerminalIds> m_terminal;
    UiLayout m_ui;
    storage::TransactionDb m_db;
};

// The one instance (TGV::Create must have run).
TGV& GV();

} // namespace config
