// pexa-reg: list, read, write and delete values of the registry store.
//
// Exit codes: 0 done, 1 key or value not found, 2 wrong usage, 3 the store
// cannot be opened or written.

#include "platform/paths.h"
#include "platform/registry.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

// main and the helpers below return only these values.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStore = 3;

const char* const kUsage = R"(Usage: pexa-reg [--store FILE] COMMAND ...

Commands:
  list   ROOT [KEY]                       subkeys and values of a key
  get    ROOT KEY NAME                    one value (text, decimal number or hex bytes)
  set    ROOT KEY NAME VALUE [--type T]   write a value; T is string (default), dword or binary
  delete ROOT KEY [NAME]                  delete a value, or without NAME the key and its subkeys

ROOT is HKCR, HKCU, HKLM, HKU, HKCC or the long names (HKEY_CURRENT_USER, ...).
KEY is a path such as "SOFTWARE\PEXA\TAVOR"; case and outer backslashes do not
matter. NAME "" (or "@") is the key's default value. A dword VALUE is decimal
or 0x-hexadecimal (negative allowed); a binary VALUE is hex digits, spaces allowed.

Options:
  --store FILE   use this store instead of $PEXA_REGISTRY / ~/.config/pexa/registry.db
  --help         this text

Exit codes: 0 done, 1 not found, 2 wrong usage, 3 store cannot be opened or written.
)";

// Pairs the short and long spellings of one root with its enum value.
struct RootName
{
    const char* shortName;
    const char* longName;
    RegRoot root;
};

// The same table is searched in both directions: parseRoot goes from name to root and rootLongName
// from root to name.
constexpr RootName kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", RegRoot::ClassesRoot},
    {"HKCU", "HKEY_CURRENT_USER", RegRoot::CurrentUser},
    {"HKLM", "HKEY_LOCAL_MACHINE", RegRoot::LocalMachine},
    {"HKU", "HKEY_USERS", RegRoot::Users},
    {"HKCC", "HKEY_CURRENT_CONFIG", RegRoot::CurrentConfig},
};

// Uppercases ASCII letters only, independent of the locale.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Case-insensitive, so "hkcu" and "Hkey_Current_User" both give CurrentUser. Anything else gives
// nullopt.
std::optional<RegRoot> parseRoot(const std::string& text)
{
    std::string u = upper(text);
    for (const auto& r : kRoots)
        if (u == r.shortName || u == r.longName)
            return r.root;
    return std::nullopt;
}

const char* rootLongName(RegRoot root)
{
    for (const auto& r : kRoots)
        if (r.root == root)
            return r.longName;
    return "?";
}

// Base 0 accepts decimal, 0x hexadecimal and, with a leading zero, octal ("010" gives 8). Text
// that overflows long long sets errno and is refused.
std::optional<int32_t> parseDword(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Values from -2^31 to 2^32-1: a dword may be written signed or unsigned.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return std::nullopt;
    // Signed and unsigned spellings of the same bits give the same value. For example, both
    // "4294967295" and "-1" store -1.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Skips spaces, colons and dashes, so "de ad:BE-EF" gives four bytes. Any other non-hex character,
// or an odd digit count, is refused. Empty text gives zero bytes.
std::optional<std::string> parseHex(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Uppercase digits with the separator between bytes only. Empty input gives empty text.
std::string hex(const std::string& bytes, const char* separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += separator;
        auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The text printed by get: a dword as signed decimal, binary as unseparated hex, and a string as
// stored.
std::string valueText(const RegValue& v)
{
    switch (v.type) {
    case RegType::Int32:
        return std::to_string(v.number);
    case RegType::Binary:
        return hex(v.data, "");
    case RegType::String:
        break;
    }
    return v.data;
}

// Every type other than Int32 and Binary falls through to REG_SZ.
const char* typeName(RegType t)
{
    switch (t) {
    case RegType::Int32:
        return "REG_DWORD";
    case RegType::Binary:
        return "REG_BINARY";
    case RegType::String:
        break;
    }
    return "REG_SZ";
}

// Shows both readings of the same bits, for example "-1 (0xFFFFFFFF)".
std::string dwordText(int32_t n)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d (0x%08X)", n, static_cast<uint32_t>(n));
    return buf;
}

// Both "@" and "" name the default value, so a value actually named "@" cannot be addressed.
std::string valueName(const std::string& arg)
{
    return arg == "@" ? std::string() : arg;
}

int usageError(const std::string& message)
{
    std::cerr << "pexa-reg: " << message << "\nTry 'pexa-reg --help'.\n";
    return kExitUsage;
}

// Falls back to a generic text when the store recorded no error.
int storeError(const platform::Registry& reg)
{
    std::cerr << "pexa-reg: " << (reg.lastError().empty() ? std::string("the store failed") : reg.lastError())
              << "\n";
    return kExitStore;
}

// Maps store codes to exit codes: kRegOk gives 0, kRegKeyUnavailable gives 1 with the message, and
// any other code gives 3.
int writeResult(int code, const platform::Registry& reg, const std::string& what)
{
    if (code == platform::kRegOk)
        return kExitOk;
    if (code == platform::kRegKeyUnavailable) {
        std::cerr << "pexa-reg: " << what << " not found\n";
        return kExitNotFound;
    }
    return storeError(reg);
}

// Checks existence first, so a missing key exits 1 instead of printing an empty listing. Subkeys
// come before values, and the key is echoed as typed.
int list(platform::Registry& reg, RegRoot root, const std::string& key)
{
    if (!reg.keyExists(root, key)) {
        std::cerr << "pexa-reg: key " << rootLongName(root) << "\\" << key << " not found\n";
        return kExitNotFound;
    }
    std::cout << rootLongName(root) << (key.empty() ? "" : "\\") << key << "\n";
    for (const auto& sub : reg.subkeys(root, key))
        std::cout << "  [" << sub << "]\n";
    for (const auto& v : reg.values(root, key)) {
        std::cout << "  " << (v.name.empty() ? "(Default)" : v.name) << "  " << typeName(v.type) << "  ";
        if (v.type == RegType::Int32)
            std::cout << dwordText(v.number);
        else if (v.type == RegType::Binary)
            std::cout << hex(v.data, " ");
        else
            std::cout << v.data;
        std::cout << "\n";
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    std::string store;
    std::string type = "string";
    // Options may appear anywhere, in both the "--opt value" and "--opt=value" forms. A
    // single-dash word such as "-5" stays positional, so a negative dword can be given as VALUE.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
        if (a == "--store" || a == "--type") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            (a == "--store" ? store : type) = argv[++i];
        } else if (a.rfind("--store=", 0) == 0) {
            store = a.substr(8);
        } else if (a.rfind("--type=", 0) == 0) {
            type = a.substr(7);
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return usageError("unknown option " + a);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return usageError("no command given");
    const std::string command = args[0];
    struct Shape
    {
        const char* name;
        size_t min;
        size_t max;
    };
    // The counts include the command itself. For example, get needs the command, ROOT, KEY and
    // NAME, which makes four.
    const Shape shapes[] = {{"list", 2, 3}, {"get", 4, 4}, {"set", 5, 5}, {"delete", 3, 4}};
    const Shape* shape = nullptr;
    for (const auto& s : shapes)
        if (command == s.name)
            shape = &s;
    if (!shape)
        return usageError("unknown command " + command);
    if (args.size() < shape->min || args.size() > shape->max)
        return usageError("wrong number of arguments for " + command);
    // The shape is checked before the root, so a wrong argument count is reported even when the
    // root is also wrong.
    auto root = parseRoot(args[1]);
    if (!root)
        return usageError("unknown root " + args[1]);
    // An empty key means the root itself, which list accepts when KEY is left out.
    const std::string key = args.size() > 2 ? args[2] : std::string();
    // --type is validated for every command, though only set uses it.
    if (type != "string" && type != "dword" && type != "binary")
        return usageError("unknown type " + type + " (string, dword or binary)");

    // An explicit --store wins. Otherwise registryPath chooses the file. A store that cannot be
    // opened exits 3 before any command runs.
    platform::Registry reg(store.empty() ? platform::registryPath() : store);
    if (!reg.ok())
        return storeError(reg);

    if (command == "list")
        return list(reg, *root, key);
    if (command == "get") {
        auto v = reg.read(*root, key, valueName(args[3]));
        if (!v) {
            std::cerr << "pexa-reg: value " << args[3] << " of " << rootLongName(*root) << "\\" << key
                      << " not found\n";
            return kExitNotFound;
        }
        std::cout << valueText(*v) << "\n";
        return kExitOk;
    }
    if (command == "set") {
        const std::string name = valueName(args[3]);
        const std::string& value = args[4];
        // The dword and binary branches return a usage error before writing when their VALUE does
        // not parse.
        int code = platform::kRegError;
        if (type == "dword") {
            auto n = parseDword(value);
            if (!n)
                return usageError("not a dword: " + value);
            code = reg.writeInt(*root, key, name, *n);
        } else if (type == "binary") {
            auto bytes = parseHex(value);
            if (!bytes)
                return usageError("not hex bytes: " + value);
            code = reg.writeBinary(*root, key, name, *bytes);
        } else {
            code = reg.writeString(*root, key, name, value);
        }
        return writeResult(code, reg, "key " + key);
    }
    // With four arguments, only the named value is deleted. With three, the key and its subkeys
    // go.
    if (args.size() == 4)
        return writeResult(reg.deleteValue(*root, key, valueName(args[3])), reg, "value " + args[3]);
    return writeResult(reg.deleteKey(*root, key), reg, "key " + key);
}
