// Diagnostic lines of the library. Lines are composed into the two texts of
// the workspace during a call and handed to the sink when the call ends. The
// sink writes them to "vanbridge_YYYYMMDD.LOG" in the library's folder when
// [LOG] LOG_FILE=Y, else it drops them. Records, telegrams and replies only
// ever appear masked.
#pragma once

#include "vb_state.h"

#include <string_view>

namespace vb {

void appendLine(SecureString& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "S02=D1;S05=9410..." -> "S02=**;S05=****..." : keys stay readable.
SecureString maskRecord(std::string_view record);
// Every byte but the field separator 1C becomes "*", except the transaction
// code and its marker (bytes 11-13), which tell a reversal from a request.
SecureString maskTelegram(std::string_view telegram);

// Hands the call's lines to the sink and empties the texts.
void flushLog(Workspace& ws);

// A settings problem the installer must fix: always written to the log file.
void logSettingsError(std::string_view line);

// Tests see every line that reaches the sink.
using LogHook = void (*)(std::string_view line, void* user);
void setLogHookForTests(LogHook hook, void* user);

} // namespace vb
