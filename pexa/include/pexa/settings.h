#pragma once
// The library's two folders. The library never changes the process's current
// directory.
// - The library folder holds its settings; it is $PEXA_LIB_DIR, else
//   <program folder>/VAN/PEXA. Every caller in a deployment shares it, so the
//   agent, its device component and the terminal simulator protect and read
//   signatures under one secret.
// - The working folder is where relative file names passed to a call resolve
//   (the folder a caller would have switched to): the folder given to
//   Pexa_SetLibDir on the calling thread, else the program folder.
//
//   PEXA.ini         [HOST] CA_FILE (default "ca.pem"), VERIFY_NAME ("Y"),
//                    CONNECT_TIMEOUT_MS (10000), REPLY_TIMEOUT_MS (30000);
//                    [RSA] PUBLIC_KEY_FILE (peer key for GetRsa3DesKey)
//   PEXA_SECRET.ini  [DSC] SECRET: 64 hexadecimal digits, the deployment
//                    secret of the signature protection. Created owner-only
//                    with a random value when missing; refused when group or
//                    others may read it.
//   PEXA_SERIAL      the last transaction serial (locked while counting)
#include "common/expected.h"

#include <string>
#include <string_view>

namespace pexa::settings {

void SetWorkDir(std::string folder); // this thread only; empty: back to the program folder
std::string WorkDir();
std::string LibDir();
std::string InLibDir(std::string_view name); // names inside the settings resolve here
std::string Read(std::string_view section, std::string_view key, std::string_view fallback);
int ReadInt(std::string_view section, std::string_view key, int fallback);

// The 32-byte secret, created on first use.
common::Expected<std::string> DscSecret();

// Next transaction serial, 8 digits, 00000001..99999999 then around again.
std::string NextSerial();
// The serial of this thread's next approval, taken now (Pexa_ReserveSerial).
std::string ReserveSerial();
// The reserved serial of this thread (once), else the next one.
std::string TakeReservedSerial();

} // namespace pexa::settings
