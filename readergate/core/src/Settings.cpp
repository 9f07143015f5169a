/*
 * Reads and writes the gateway's options in the SET section of Option.ini inside a given folder.
 * Load applies its own fallback value for each key.
 */
#include "readergate/Settings.h"

#include "common/ini.h"
#include "common/text.h"

namespace readergate {

std::string OptionIniPath(const std::string& folder)
{
    return folder + "/Option.ini";
}

bool WriteSetting(const std::string& folder, const char* key, const std::string& value)
{
    return common::IniWriteString("SET", key, value, OptionIniPath(folder));
}

Settings Settings::Load(const std::string& folder)
{
    const std::string file = OptionIniPath(folder);
    auto text = [&](const char* key, const char* fallback) {
        return common::IniReadString("SET", key, file, fallback);
    };
    // Numbers are read through text with an empty default, so StrToIntTrim is given the numeric
    // fallback for a key with no value.
    auto number = [&](const char* key, int fallback) {
        return common::StrToIntTrim(text(key, ""), fallback);
    };
    Settings s;
    s.port = number("S_PORT", 1);
    s.speed = number("S_SPEED", 57600);
    s.openDelay = number("S_OPENDELAY", 1);
    // Only a trimmed value of exactly "RS232" selects serial; any other value, empty included,
    // means USB. Likewise only exactly "Y" turns UDP on.
    s.usb = common::Trim(text("COMM_TYPE", "USB")) != "RS232";
    s.udp = common::Trim(text("UDP_YN", "N")) == "Y";
    s.udpSendPort = number("UDP_SNDPORT", 5001);
    s.udpRecvPort = number("UDP_RCVPORT", 5000);
    // These strings are kept untrimmed, unlike COMM_TYPE, UDP_YN and UPGRADEIP.
    s.saveVer = text("SAVEVER", "");
    s.upgradeIp = common::Trim(text("UPGRADEIP", ""));
    s.upgradePort = number("UPGRADEPORT", 6884);
    s.upgradeYmd = text("UPGRADEYMD", "");
    s.tid = text("TID", "");
    s.meridex = text("MERIDEX", "");
    s.autoStart = text("S_AUTO", "");
    s.usbReset = text("S_USB_RESET", "");
    return s;
}

} // namespace readergate
