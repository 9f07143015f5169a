#pragma once
// The gateway's settings: "Option.ini" in the program folder, section "SET".
// Every value is text as the file holds it; numbers fall back to defaults.

#include <string>

namespace readergate {

struct Settings
{
    int port = 1;           // S_PORT
    int speed = 57600;      // S_SPEED
    int openDelay = 1;      // S_OPENDELAY, seconds
    bool usb = true;        // COMM_TYPE: "RS232" or anything else ("USB")
    bool udp = false;       // UDP_YN
    int udpSendPort = 5001; // UDP_SNDPORT
    int udpRecvPort = 5000; // UDP_RCVPORT
    std::string saveVer;    // SAVEVER
    std::string upgradeIp;  // UPGRADEIP: no server is built in
    int upgradePort = 6884; // UPGRADEPORT
    std::string upgradeYmd; // UPGRADEYMD
    std::string tid;        // TID
    std::string meridex;    // MERIDEX
    std::string autoStart;  // S_AUTO (settings window only)
    std::string usbReset;   // S_USB_RESET (settings window only)

    // Reads every key of "Option.ini" in `folder`.
    static Settings Load(const std::string& folder);
};

// Path of "Option.ini" in the program folder.
std::string OptionIniPath(const std::string& folder);
// Writes one key of section "SET" at once.
bool WriteSetting(const std::string& folder, const char* key, const std::string& value);

} // namespace readergate
