// The settings of OPTION.ini section SETUP: keys, defaults, order of writing.

#include "config/TGV.h"

#include "platform/cp949.h"

namespace config {

namespace {

// Builds one SettingInfo from a bare key. #key gives the key text, so each key must also be a
// SetupValues member of the same name. The pointer-to-member lets LoadSetup, SaveSetup, SetSetting
// and SettingValue reach that field by key text. loaded and saved choose which of those passes see
// the key. DB_VERSION has both false, and LoadSetup reads it on its own.
#define ORV_SETTING(key, def, loaded, saved)                                                                 \
    SettingInfo                                                                                              \
    {                                                                                                        \
#key, def, &SetupValues::key, loaded, saved                                                          \
    }

// SaveSetup writes the saved keys in exactly this order; the rest are read only.
const std::vector<SettingInfo> kSettings = {
    // The download host is a deployment value: installers set DOWNIP.
    ORV_SETTING(DOWNIP, "127.0.0.1", true, true),
    ORV_SETTING(DOWNPORT, "4110", true, true),
    ORV_SETTING(PAD_PORT, "0", true, true),
    ORV_SETTING(PAD_SPEED, "57600", true, true),
    ORV_SETTING(PAD_YN, "N", true, true),
    ORV_SETTING(PRT_PORT, "0", true, true),
    ORV_SETTING(PRT_SPEED, "38400", true, true),
    ORV_SETTING(PRT_YN, "N", true, true),
    ORV_SETTING(DSC_YN, "Y", true, true),
    ORV_SETTING(SLIP_YN, "N", true, true),
    ORV_SETTING(HTTP_PORT, "8090", true, true),
    ORV_SETTING(CHARSET, "EUC-KR", true, true),
    ORV_SETTING(NOCVM_YN, "무서명", true, true),
    ORV_SETTING(FALLBACK, "N", true, true),
    ORV_SETTING(TIT_YN, "N", true, true),
    ORV_SETTING(TIT_MOUT_YN, "N", true, true),
    ORV_SETTING(TIT_MOTOR_YN, "N", true, true),
    ORV_SETTING(BLE_YN, "N", true, true),
    ORV_SETTING(BAT, "N", true, true),
    ORV_SETTING(MULTI_YN, "N", true, true),
    ORV_SETTING(DISP_YN, "Y", true, true),
    ORV_SETTING(SHOP_COUNT, "0", true, true),
    ORV_SETTING(SCMC_CD, "", true, true),
    ORV_SETTING(PASS_WD, "", true, true),
    ORV_SETTING(SETTID_CAN_YN, "Y", true, true),
    ORV_SETTING(CASH_PAD_YN, "Y", true, true),
    ORV_SETTING(DISP_MULBT_YN, "N", true, true),
    ORV_SETTING(QUICKPASS_YN, "N", true, true),
    ORV_SETTING(TIT_WAIT_UNLOCK_YN, "N", true, true),
    ORV_SETTING(TIT_READ_UNLOCK_YN, "N", true, true),
    ORV_SETTING(RECEIVE_TYPE, "OrvantisR", true, true),
    ORV_SETTING(ED907_YN, "N", true, true),
    ORV_SETTING(DISP_HISTORY_YN, "N", true, false),
    ORV_SETTING(INIT_PASS_WD, "907358", true, false),
    ORV_SETTING(SOCK_ALL_ADDR_YN, "N", true, false),
    ORV_SETTING(SOCK_MAX_CONN, "100", true, false),
    ORV_SETTING(SOCK_IDLE_SEC, "15", true, false),
    ORV_SETTING(INPUT_MAX_WAIT_SEC, "600", true, false),
    ORV_SETTING(HTTP_ALLOW_ORIGINS, "", true, false),
    ORV_SETTING(DB_VERSION, "0", false, false),
};

#undef ORV_SETTING

} // namespace

// Returns the one shared table by reference, so FindSetting in TGV.cpp can hand out pointers into
// it that stay valid.
const std::vector<SettingInfo>& SettingsTable()
{
    return kSettings;
}

// Gives a key's default in the code page the INI files use. The literals here are UTF-8, so a
// Korean default such as NOCVM_YN's is converted to CP949. ASCII defaults come back unchanged.
std::string SettingDefault(std::string_view key)
{
    for (const auto& s : kSettings) {
        // An exact, case-sensitive match over the table's 40 entries. A misspelled key finds
        // nothing.
        if (key == s.key)
            return platform::utf8ToCp949(s.defaultValue);
    }
    // An unknown key gives an empty string, the same as a key whose default is empty, such as
    // SCMC_CD.
    return {};
}

} // namespace config
