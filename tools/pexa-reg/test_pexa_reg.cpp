/*
 * Tests the pexa-reg command-line tool by running it as a child process inside a TempEnv and
 * checking its exit code, standard output and standard error. Values written with "set" must read
 * back through "get" in the tool's display form. The same values must also be visible through
 * platform::Registry, so the tool and the library agree on one store. Further tests cover listing
 * and deleting keys, and the exit codes for usage errors (2), missing entries (1) and an
 * unreadable store file (3).
 */
#include "platform/registry.h"

#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using platform::RegRoot;
using platform::testutil::RunResult;
using platform::testutil::TempEnv;

// Puts the tool's executable path in front of the arguments so the vector can be run as a whole
// command line.
RunResult reg(std::vector<std::string> args)
{
    args.insert(args.begin(), PEXA_REG_EXE);
    return platform::testutil::run(args);
}

TEST(PexaReg, SetGetRoundTripsEveryType)
{
    TempEnv env;
    // The set arguments follow "set" unchanged, and their first three entries are reused as the
    // get arguments, so each case must list root, key and value name first.
    struct Case
    {
        std::vector<std::string> set;
        std::string shown;
    } cases[] = {
        {{"HKCU", "SOFTWARE\\PEXA\\TAVOR", "VERSION", "1.0.3"}, "1.0.3"},
        {{"hkey_current_user", "\\software\\pexa\\tavor\\", "HANDLE", "305419896", "--type", "dword"},
         "305419896"},
        {{"HKLM", "A", "neg", "-5", "--type=dword"}, "-5"},
        {{"HKLM", "A", "hex", "0xFFFFFFFF", "--type", "dword"}, "-1"},
        {{"HKU", "A", "bin", "01 ab:FF", "--type", "binary"}, "01ABFF"},
        {{"HKCR", "A", "@", "default text"}, "default text"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"set"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        RunResult set = reg(args);
        ASSERT_EQ(set.exitCode, 0) << set.err;
        RunResult get = reg({"get", c.set[0], c.set[1], c.set[2]});
        EXPECT_EQ(get.exitCode, 0) << get.err;
        EXPECT_EQ(get.out, c.shown + "\n");
    }
    // The tool and the programs share one store.
    platform::Registry store;
    // Reading through the library checks the stored form, not the tool's text: the dword as a
    // number and the binary value as raw bytes.
    EXPECT_EQ(store.read(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "HANDLE")->number, 305419896);
    EXPECT_EQ(store.read(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "VERSION")->data, "1.0.3");
    EXPECT_EQ(store.read(RegRoot::Users, "A", "bin")->data, "\x01\xAB\xFF");
}

TEST(PexaReg, ListAndDelete)
{
    TempEnv env;
    platform::Registry store;
    store.writeString(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\ShopInfo", "NAME", "shop");
    store.writeInt(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "HANDLE", 255);
    store.writeBinary(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "KEY", "\x01\x02");

    RunResult list = reg({"list", "HKCU", "software\\pexa"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The heading keeps the key path as typed, and subkeys are listed one per line in brackets.
    EXPECT_EQ(list.out, "HKEY_CURRENT_USER\\software\\pexa\n  [ShopInfo]\n  [TAVOR]\n");
    list = reg({"list", "HKCU", "SOFTWARE\\PEXA\\TAVOR"});
    EXPECT_NE(list.out.find("HANDLE  REG_DWORD  255 (0x000000FF)"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("KEY  REG_BINARY  01 02"), std::string::npos) << list.out;

    // The value name "handle" removes "HANDLE", so value names also match without regard to case;
    // deleting it a second time fails with 1.
    EXPECT_EQ(reg({"delete", "HKCU", "SOFTWARE\\PEXA\\TAVOR", "handle"}).exitCode, 0);
    EXPECT_EQ(reg({"get", "HKCU", "SOFTWARE\\PEXA\\TAVOR", "HANDLE"}).exitCode, 1);
    EXPECT_EQ(reg({"delete", "HKCU", "SOFTWARE\\PEXA\\TAVOR", "handle"}).exitCode, 1);
    // Deleting with no value name removes the key together with its subkeys, which is why ShopInfo
    // is gone afterwards.
    EXPECT_EQ(reg({"delete", "HKCU", "SOFTWARE\\PEXA"}).exitCode, 0);
    EXPECT_FALSE(store.keyExists(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\ShopInfo"));
    RunResult missing = reg({"list", "HKCU", "SOFTWARE\\PEXA"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("not found"), std::string::npos);
}

TEST(PexaReg, UsageErrorsAndBrokenStores)
{
    TempEnv env;
    // Each entry must be refused with exit code 2 and a "pexa-reg: " message: a missing command,
    // an unknown command or root, a missing value name, a dword that is not a number or too large,
    // binary text that is not hex or has an odd digit count, an unknown type, an unknown option,
    // and --store with no path.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate", "HKCU", "A"},
        {"get", "HKXX", "A", "b"},
        {"get", "HKCU", "A"},
        {"set", "HKCU", "A", "b", "12x", "--type", "dword"},
        {"set", "HKCU", "A", "b", "99999999999", "--type", "dword"},
        {"set", "HKCU", "A", "b", "ABC", "--type", "binary"},
        {"set", "HKCU", "A", "b", "zz", "--type", "binary"},
        {"set", "HKCU", "A", "b", "c", "--type", "qword"},
        {"list", "HKCU", "--verbose"},
        {"list", "HKCU", "A", "--store"},
    };
    for (const auto& args : wrong) {
        RunResult r = reg(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("pexa-reg: "), std::string::npos);
    }
    RunResult help = reg({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);

    std::string garbage = env.path("garbage.db");
    // A file of 2048 'g' bytes cannot be opened as a store, so both --store and the PEXA_REGISTRY
    // variable must lead to exit 3.
    std::ofstream(garbage) << std::string(2048, 'g');
    RunResult broken = reg({"--store", garbage, "get", "HKCU", "A", "b"});
    EXPECT_EQ(broken.exitCode, 3);
    EXPECT_NE(broken.err.find(garbage), std::string::npos) << broken.err;
    setenv("PEXA_REGISTRY", garbage.c_str(), 1);
    EXPECT_EQ(reg({"set", "HKCU", "A", "b", "c"}).exitCode, 3);
}

} // namespace
