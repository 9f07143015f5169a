/*
 * Tests Registry, a store of typed values (String, Int32, Binary) under backslash-separated keys
 * in each RegRoot, kept in a file at registryPath() or at a path given to the constructor. Key and
 * value names match without regard to ASCII case, and repeated, leading and trailing backslashes
 * are ignored. The free reg* helpers open the store named by the environment for each call. Every
 * operation returns a kReg code or an empty result, and a store that fails to open leaves ok()
 * false with the path in lastError().
 */
#include "platform/registry.h"

#include "platform/paths.h"
#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::Registry;
using platform::RegRoot;
using platform::RegType;
using platform::testutil::TempEnv;

TEST(Registry, KeysAndNamesFoldCaseAndBackslashes)
{
    TempEnv env;
    Registry reg;
    // If the store could not be opened, lastError() says why.
    ASSERT_TRUE(reg.ok()) << reg.lastError();
    ASSERT_EQ(reg.writeString(RegRoot::CurrentUser, "\\SOFTWARE\\PEXA\\TAVOR\\", "VERSION", "1.2"),
              platform::kRegOk);
    // Each spelling differs in case and in doubled or outer backslashes, yet all reach the same
    // key.
    for (const char* key :
         {"SOFTWARE\\pexa\\tavor", "\\\\software\\PEXA\\\\Tavor", "Software\\Pexa\\Tavor\\\\"}) {
        auto v = reg.read(RegRoot::CurrentUser, key, "version");
        ASSERT_TRUE(v) << key;
        EXPECT_EQ(v->data, "1.2");
        EXPECT_EQ(v->name, "VERSION"); // spelling kept
    }
    // Roots are kept apart.
    EXPECT_FALSE(reg.read(RegRoot::LocalMachine, "SOFTWARE\\PEXA\\TAVOR", "VERSION"));
    // Only ASCII letters fold: CP949 names stay distinct byte strings.
    ASSERT_EQ(reg.writeInt(RegRoot::CurrentUser, "SOFTWARE\\\xC7\xD1", "\xB1\xDB", 7), platform::kRegOk);
    // 0xC7 and 0xE7 differ only by 0x20, the bit that separates ASCII cases, so the miss on the
    // next line shows that folding stops at ASCII.
    EXPECT_EQ(reg.read(RegRoot::CurrentUser, "software\\\xC7\xD1", "\xB1\xDB")->number, 7);
    EXPECT_FALSE(reg.read(RegRoot::CurrentUser, "software\\\xE7\xF1", "\xB1\xDB"));
}

TEST(Registry, TypedValuesRoundTrip)
{
    TempEnv env;
    Registry reg;
    // The blob includes NUL and 0xFF, so binary values must be stored by length rather than as C
    // strings.
    const std::string blob("\x00\x01\xFF\x7F", 4);
    const std::string cp949 = "\xC7\xD1\xB1\xDB";
    ASSERT_EQ(reg.writeString(RegRoot::CurrentUser, "K", "s", cp949), platform::kRegOk);
    // An empty string is still a value: reading it returns a present entry with empty data.
    ASSERT_EQ(reg.writeString(RegRoot::CurrentUser, "K", "empty", ""), platform::kRegOk);
    ASSERT_EQ(reg.writeInt(RegRoot::CurrentUser, "K", "neg", -123456), platform::kRegOk);
    ASSERT_EQ(reg.writeInt(RegRoot::CurrentUser, "K", "max", INT32_MAX), platform::kRegOk);
    ASSERT_EQ(reg.writeBinary(RegRoot::CurrentUser, "K", "b", blob), platform::kRegOk);
    // An empty name addresses the key's default value.
    ASSERT_EQ(reg.writeString(RegRoot::CurrentUser, "K", "", "default"), platform::kRegOk);

    auto s = reg.read(RegRoot::CurrentUser, "K", "s");
    EXPECT_EQ(s->type, RegType::String);
    EXPECT_EQ(s->data, cp949);
    auto e = reg.read(RegRoot::CurrentUser, "K", "empty");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "");
    EXPECT_EQ(reg.read(RegRoot::CurrentUser, "K", "neg")->number, -123456);
    EXPECT_EQ(reg.read(RegRoot::CurrentUser, "K", "max")->number, INT32_MAX);
    auto b = reg.read(RegRoot::CurrentUser, "K", "b");
    EXPECT_EQ(b->type, RegType::Binary);
    EXPECT_EQ(b->data, blob);
    EXPECT_EQ(reg.read(RegRoot::CurrentUser, "K", "")->data, "default");

    // Rewriting a value may change its type.
    ASSERT_EQ(reg.writeInt(RegRoot::CurrentUser, "K", "S", 5), platform::kRegOk);
    EXPECT_EQ(reg.read(RegRoot::CurrentUser, "K", "s")->type, RegType::Int32);

    // The one-shot helpers use the store named by the environment.
    EXPECT_EQ(platform::regWriteString(RegRoot::LocalMachine, "A\\B", "x", "y"), platform::kRegOk);
    EXPECT_EQ(platform::regReadString(RegRoot::LocalMachine, "a\\b", "X"), "y");
    EXPECT_EQ(platform::regWriteInt(RegRoot::LocalMachine, "A\\B", "n", 42), platform::kRegOk);
    EXPECT_EQ(platform::regReadInt(RegRoot::LocalMachine, "A\\B", "n"), 42);
    // Reading a string value as a number gives 0, the same as the result for a missing value.
    EXPECT_EQ(platform::regReadInt(RegRoot::LocalMachine, "A\\B", "x"), 0); // a string is no number
    EXPECT_EQ(platform::regReadString(RegRoot::LocalMachine, "A\\B", "missing"), "");
    EXPECT_EQ(platform::regWriteBinary(RegRoot::LocalMachine, "A\\B", "bin", blob), platform::kRegOk);
    // A root outside the enumeration yields kRegKeyUnavailable rather than kRegError.
    EXPECT_EQ(platform::regWriteInt(static_cast<RegRoot>(9), "A", "n", 1), platform::kRegKeyUnavailable);
}

TEST(Registry, ListsAndDeletesKeys)
{
    TempEnv env;
    Registry reg;
    reg.writeString(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "VERSION", "1");
    reg.writeString(RegRoot::CurrentUser, "software\\pexa\\ShopInfo", "NAME", "shop");
    reg.writeString(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\ShopInfo\\Deep", "X", "x");
    // This sibling checks that listing and deleting match whole key segments, not string prefixes.
    reg.writeString(RegRoot::CurrentUser, "SOFTWARE\\PEXAX", "Y", "y"); // a sibling sharing a prefix

    EXPECT_TRUE(reg.keyExists(RegRoot::CurrentUser, "software")); // parents come with their children
    // A key keeps the spelling of its first write: "SOFTWARE" and "PEXA" were written before
    // "software\pexa".
    EXPECT_EQ(reg.subkeys(RegRoot::CurrentUser, ""), std::vector<std::string>{"SOFTWARE"});
    EXPECT_EQ(reg.subkeys(RegRoot::CurrentUser, "Software"), (std::vector<std::string>{"PEXA", "PEXAX"}));
    EXPECT_EQ(reg.subkeys(RegRoot::CurrentUser, "SOFTWARE\\PEXA"),
              (std::vector<std::string>{"ShopInfo", "TAVOR"}));
    reg.writeInt(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "HANDLE", 77);
    auto vals = reg.values(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR");
    ASSERT_EQ(vals.size(), 2u);
    // HANDLE was written after VERSION but comes first, so values are returned sorted by name.
    EXPECT_EQ(vals[0].name, "HANDLE");
    EXPECT_EQ(vals[0].number, 77);
    EXPECT_EQ(vals[1].name, "VERSION");

    // The value name matches regardless of case; a second delete finds nothing and returns
    // kRegKeyUnavailable.
    EXPECT_EQ(reg.deleteValue(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "handle"), platform::kRegOk);
    EXPECT_EQ(reg.deleteValue(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "handle"),
              platform::kRegKeyUnavailable);
    // Deleting a key removes its whole subtree, including ShopInfo\Deep.
    EXPECT_EQ(reg.deleteKey(RegRoot::CurrentUser, "software\\pexa"), platform::kRegOk);
    EXPECT_FALSE(reg.keyExists(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\ShopInfo\\Deep"));
    EXPECT_FALSE(reg.read(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\TAVOR", "VERSION"));
    // The sibling that shares the prefix survives.
    EXPECT_TRUE(reg.read(RegRoot::CurrentUser, "SOFTWARE\\PEXAX", "Y"));
    EXPECT_EQ(reg.deleteKey(RegRoot::CurrentUser, "software\\pexa"), platform::kRegKeyUnavailable);
    EXPECT_EQ(reg.deleteKey(RegRoot::CurrentUser, "\\"), platform::kRegKeyUnavailable); // never the root
}

TEST(Registry, StoreIsOwnerOnly)
{
    TempEnv env;
    // The stat buffer is reused for the side files, the store file and its folder.
    struct stat st = {};
    {
        // The inner scope keeps this Registry open while the side files are checked and closes it
        // before the main file is checked.
        Registry reg;
        ASSERT_TRUE(reg.ok());
        ASSERT_EQ(reg.writeString(RegRoot::CurrentUser, "K", "v", "secret-ish"), platform::kRegOk);
        // The write-ahead log holds the same data: owner-only too.
        for (const char* side : {"-wal", "-shm"}) {
            // Both side files must exist while the store is open.
            ASSERT_EQ(stat((platform::registryPath() + side).c_str(), &st), 0) << side;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
        }
    }
    ASSERT_EQ(stat(platform::registryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(env.path("config/pexa").c_str(), &st), 0);
    // The folder holding the store is owner-only as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A store left with wider rights is narrowed when opened.
    chmod(platform::registryPath().c_str(), 0644);
    // Opening the store narrows its mode back to 0600.
    Registry again;
    ASSERT_EQ(stat(platform::registryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, BrokenStoreFailsCleanly)
{
    TempEnv env;
    std::string garbage = env.path("garbage.db");
    // Both a file of non-database bytes and a directory at the store path must fail to open.
    std::ofstream(garbage) << std::string(4096, 'x');
    std::string folder = env.path("folder.db");
    mkdir(folder.c_str(), 0700);
    for (const std::string& path : {garbage, folder}) {
        Registry reg(path);
        EXPECT_FALSE(reg.ok());
        // The error message names the offending path.
        EXPECT_NE(reg.lastError().find(path), std::string::npos) << reg.lastError();
        EXPECT_FALSE(reg.read(RegRoot::CurrentUser, "A", "b"));
        // Writes to an unusable store return kRegError, not kRegKeyUnavailable.
        EXPECT_EQ(reg.writeString(RegRoot::CurrentUser, "A", "b", "c"), platform::kRegError);
        EXPECT_EQ(reg.writeInt(RegRoot::CurrentUser, "A", "b", 1), platform::kRegError);
        EXPECT_EQ(reg.deleteKey(RegRoot::CurrentUser, "A"), platform::kRegError);
        EXPECT_TRUE(reg.values(RegRoot::CurrentUser, "A").empty());
        EXPECT_TRUE(reg.subkeys(RegRoot::CurrentUser, "").empty());
    }
    // The garbage is left as it was for someone to look at.
    std::ifstream in(garbage);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Opening and the failed writes did not change the file.
    EXPECT_EQ(content, std::string(4096, 'x'));
    // The one-shot helpers fail in the same way when the environment names the broken file.
    setenv("PEXA_REGISTRY", garbage.c_str(), 1);
    EXPECT_EQ(platform::regReadString(RegRoot::CurrentUser, "A", "b"), "");
    EXPECT_EQ(platform::regWriteString(RegRoot::CurrentUser, "A", "b", "c"), platform::kRegError);
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing)
{
    TempEnv env;
    constexpr int kValues = 400;
    // The pipe acts as a start gate: each child blocks in read until the parent has closed both
    // write ends, and then read returns 0.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // Both start together, each on its own connection, into one key.
            char go;
            close(ready[1]);
            // Any byte arriving instead of end-of-file means the gate misbehaved, so the child
            // exits with 3.
            if (read(ready[0], &go, 1) != 0)
                _exit(3);
            Registry reg;
            int failures = 0;
            // The error is captured right after opening, so a failed open is reported beside the
            // error from the last write.
            std::string lastError = reg.lastError();
            for (int i = 0; i < kValues; ++i) {
                std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
                // Each failed write adds 1, since the comparison converts to 0 or 1.
                failures +=
                    reg.writeInt(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\Shared", name, i) != platform::kRegOk;
                failures += reg.writeString(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\P" + std::to_string(p),
                                            name, name) != platform::kRegOk;
            }
            if (failures)
                std::fprintf(stderr, "writer %d: %d failures: %s %s\n", p, failures, lastError.c_str(),
                             reg.lastError().c_str());
            // _exit leaves the child without running the test framework's exit handling, which
            // belongs to the parent.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(ready[0]);
    // The children hold the write end closed themselves, so this close is the last one and
    // releases both at once.
    close(ready[1]); // releases both at once
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Registry reg;
    // 2 writers times 400 values gives 800 entries in the shared key, so no write was lost.
    EXPECT_EQ(reg.values(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\Shared").size(), 2u * kValues);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kValues; ++i) {
            std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
            auto v = reg.read(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\Shared", name);
            ASSERT_TRUE(v) << name;
            EXPECT_EQ(v->number, i);
            // The per-writer keys must also hold every string, each equal to its own name.
            EXPECT_EQ(reg.read(RegRoot::CurrentUser, "SOFTWARE\\PEXA\\P" + std::to_string(p), name)->data,
                      name);
        }
}

} // namespace
