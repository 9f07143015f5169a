#pragma once
// Locked text-file and log writing, program folder, registry access.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The program folder every relative name of this unit resolves against.
// Defaults to platform::programFolder("ORVANTIS_HOME"); programs set it at start.
void SetProgramFolder(std::string folder);
std::string ProgramFolder();
// Name relative to the program folder ("DATA\\LastResult.txt" -> <folder>/DATA/LastResult.txt).
std::string ProgramPath(std::string_view relative);

// Mode "N" empties an existing file first; any other mode appends.
bool WriteTextFile(std::string_view text, std::string_view path, std::string_view mode);
std::string ReadTextFile(std::string_view path);
// Text + CR LF; empty path = "Log/log<yyyymmdd>.txt" below the program folder.
bool WriteLog(std::string_view text, std::string_view path = {}, std::string_view mode = "A");
bool DebugLog(std::string_view text, std::string_view path = {});
void SetDebugLog(std::string_view flag); // "Y" turns DebugLog on
std::string DebugLogFlag();

// Registry by root number 1..5 (classes root, current user, local machine, users, current config).
std::string RegReadString(int root, std::string_view key, std::string_view name);
int RegWriteString(int root, std::string_view key, std::string_view name, std::string_view value);
int32_t RegReadInt(int root, std::string_view key, std::string_view name);
int RegWriteInt(int root, std::string_view key, std::string_view name, int32_t value);
int RegWriteBinary(int root, std::string_view key, std::string_view name, std::string_view bytes);

bool DirectoryExists(std::string_view path);
bool ForceDirectories(std::string_view path);

} // namespace common
