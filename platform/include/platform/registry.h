#pragma once
// The registry stand-in: one SQLite store per user shared by every program.
// Key paths compare without regard to case and to leading/trailing backslashes.
// Values are typed. Every write is one transaction, so two processes writing at
// once never lose a value. The store file is owner-only (0600).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegRoot : int { ClassesRoot = 1, CurrentUser = 2, LocalMachine = 3, Users = 4, CurrentConfig = 5 };
enum class RegType : int { String = 1, Binary = 3, Int32 = 4 };

struct RegValue
{
    std::string name;
    RegType type = RegType::String;
    std::string data;   // String: the text bytes (CP949); Binary: the raw bytes
    int32_t number = 0; // Int32
};

// Result codes of writes, as the utility unit reports them.
constexpr int kRegOk = 0;
constexpr int kRegKeyUnavailable = -1;
constexpr int kRegError = -2;

class Registry final
{
public:
    // Opens (creating when missing, mode 0600) the store at `path`;
    // the default constructor uses registryPath() as it is at that moment.
    Registry();
    explicit Registry(std::string path);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    bool ok() const;                      // false when the store cannot be opened
    const std::string& lastError() const; // human-readable, names the store file

    std::optional<RegValue> read(RegRoot root, std::string_view key, std::string_view name);
    int writeString(RegRoot root, std::string_view key, std::string_view name, std::string_view value);
    int writeInt(RegRoot root, std::string_view key, std::string_view name, int32_t value);
    int writeBinary(RegRoot root, std::string_view key, std::string_view name, std::string_view bytes);
    int deleteValue(RegRoot root, std::string_view key, std::string_view name);
    int deleteKey(RegRoot root, std::string_view key); // with its subkeys
    bool keyExists(RegRoot root, std::string_view key);
    std::vector<RegValue> values(RegRoot root, std::string_view key);
    std::vector<std::string> subkeys(RegRoot root, std::string_view key);

private:
    struct Impl;
    Impl* m_impl;
};

// One-shot helpers on the default store (opened per call).
std::string regReadString(RegRoot root, std::string_view key, std::string_view name); // empty when missing
int32_t regReadInt(RegRoot root, std::string_view key, std::string_view name);        // 0 when missing
int regWriteString(RegRoot root, std::string_view key, std::string_view name, std::string_view value);
int regWriteInt(RegRoot root, std::string_view key, std::string_view name, int32_t value);
int regWriteBinary(RegRoot root, std::string_view key, std::string_view name, std::string_view bytes);

} // namespace platform
