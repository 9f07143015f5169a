#pragma once
// The library's folder and its settings files. The library never changes the
// process's current directory: every relative name it uses resolves against
// this folder, which is (first match) the folder set by Pexa_SetLibDir,
// $PEXA_LIB_DIR, or <program folder>/VAN/PEXA.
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

void SetLibDir(std::string folder); // empty: back to the environment and the default
std::string LibDir();
std::string InLibDir(std::string_view name); // relative names resolve here
std::string Read(std::string_view section, std::string_view key, std::string_view fallback);
int ReadInt(std::string_view section, std::string_view key, int fallback);

// The 32-byte secret, created on first use.
common::Expected<std::string> DscSecret();

// Next transaction serial, 8 digits, 00000001..99999999 then around again.
std::string NextSerial();

} // namespace pexa::settings
