/*
 * Runs the pexa-winmsg executable as separate processes inside a TempEnv. A long-running "listen"
 * child prints its window handle on its first line, and other runs of the tool address that
 * handle. Each case compares the sender's output with the one line the listener prints for the
 * message, so both ends of the bus are checked. Further tests cover a window killed without
 * cleanup, a listener that stops after a set count, and usage errors that must all exit 2.
 */
#include "platform/winmsg.h"

#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using platform::testutil::Child;
using platform::testutil::RunResult;
using platform::testutil::TempEnv;

// Builds the full argument vector, used both for long-running Child processes and for one-shot
// runs through winmsg().
std::vector<std::string> cmd(std::vector<std::string> args)
{
    args.insert(args.begin(), PEXA_WINMSG_EXE);
    return args;
}

RunResult winmsg(std::vector<std::string> args)
{
    return platform::testutil::run(cmd(std::move(args)));
}

TEST(PexaWinmsg, MessagesReachAListenerInAnotherProcess)
{
    TempEnv env;
    // A result of 7 makes every send print "7", which distinguishes it from the default answer of
    // 1.
    Child listener(cmd({"listen", "--title", "POS Window", "--result", "7"}));
    const std::string h = listener.readLine(10000);
    ASSERT_FALSE(h.empty());
    // The first line must be the handle alone, all decimal digits, since it is pasted into the
    // later commands.
    ASSERT_EQ(h.find_first_not_of("0123456789"), std::string::npos) << h;

    struct Case
    {
        std::vector<std::string> args;
        std::string printed; // by the sender
        std::string line;    // by the listener
    } cases[] = {
        {{"send", "--to", h, "--dw", "2", "--data", "REQ=D1^1"},
         "7\n",
         "copydata from=0 dw=2 cb=8 hex=5245513D44315E31 text=REQ=D1^1"},
        {{"send", "--to", h, "--dw", "2", "--data", "\xED\x95\x9C\xEA\xB8\x80", "--from", "55"},
         "7\n",
         "copydata from=55 dw=2 cb=4 hex=C7D1B1DB text=\xED\x95\x9C\xEA\xB8\x80"},
        {{"send", "--to", h, "--dw=2", "--hex", "02 00 04 03"},
         "7\n",
         "copydata from=0 dw=2 cb=4 hex=02000403 text=...."},
        {{"send", "--to", h, "--dw", "1", "--cb", "123456789"},
         "7\n",
         "copydata from=0 dw=1 cb=123456789 nodata"},
        {{"post", "--to", h, "--dw", "10", "--data", "x"}, "", "copydata from=0 dw=10 cb=1 hex=78 text=x"},
        {{"post", "--to", h, "--name", "TAVORMESSAGE", "--wparam", "0", "--lparam", "0x10"},
         "",
         "registered from=0 name=TAVORMESSAGE wparam=0 lparam=16"},
        {{"broadcast", "--name", "PexaPosIE", "--lparam", "-2"},
         "1\n",
         "registered from=0 name=PexaPosIE wparam=0 lparam=-2"},
    };
    for (const auto& c : cases) {
        RunResult r = winmsg(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.printed) << c.args[0];
        // The listener's next line must belong to this case, which checks both delivery and order.
        EXPECT_EQ(listener.readLine(10000), c.line);
    }

    RunResult list = winmsg({"list"});
    EXPECT_EQ(list.exitCode, 0);
    // The line is matched by handle, child pid and title, tab-separated.
    EXPECT_NE(list.out.find(h + "\t" + std::to_string(listener.pid()) + "\tPOS Window\n"), std::string::npos)
        << list.out;
    RunResult find = winmsg({"find", "--title", "pos window"});
    EXPECT_EQ(find.exitCode, 0);
    EXPECT_EQ(find.out, h + "\n");
    EXPECT_EQ(winmsg({"find", "--title", "Nobody"}).exitCode, 1);

    // Ending the owner through the bus lets the listener close its window cleanly.
    EXPECT_EQ(winmsg({"end", "--to", h}).exitCode, 0);
    // Exit code 0, not death by a signal, shows the listener left its wait loop normally.
    EXPECT_EQ(listener.finish(10000).exitCode, 0);
    // An empty list shows the window was removed from the bus.
    EXPECT_EQ(winmsg({"list"}).out, "");
}

TEST(PexaWinmsg, DeadAndMissingWindowsFailAtOnce)
{
    TempEnv env;
    std::string h;
    {
        Child listener(cmd({"listen", "--title", "Doomed"}));
        h = listener.readLine(10000);
        ASSERT_FALSE(h.empty());
        // SIGKILL leaves the window's entry behind, which is the case being tested.
        kill(listener.pid(), SIGKILL); // no chance to clean up
        EXPECT_EQ(listener.waitSignal(10000), SIGKILL);
    }
    // The stale handle and a never-created handle, 4242, must both fail with 1 at once, even with
    // a 600000 ms timeout.
    for (const std::string& target : {h, std::string("4242")}) {
        RunResult r = winmsg({"send", "--to", target, "--dw", "2", "--data", "x", "--timeout", "600000"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(winmsg({"post", "--to", target, "--name", "TAVORMESSAGE"}).exitCode, 1);
        EXPECT_EQ(winmsg({"end", "--to", target}).exitCode, 1);
    }
    // With no live windows, broadcast still exits 0 and prints 0.
    EXPECT_EQ(winmsg({"broadcast", "--name", "TAVORMESSAGE"}).out, "0\n");
}

TEST(PexaWinmsg, ListenerStopsAfterCount)
{
    TempEnv env;
    // With --count 2 the listener must exit by itself after one send and one post.
    Child listener(cmd({"listen", "--title", "Counter", "--count", "2"}));
    std::string h = listener.readLine(10000);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(winmsg({"send", "--to", h, "--dw", "1", "--data", "a"}).out, "1\n"); // default answer
    EXPECT_EQ(winmsg({"post", "--to", h, "--name", "X"}).exitCode, 0);
    RunResult rest = listener.finish(10000);
    EXPECT_EQ(rest.exitCode, 0);
    EXPECT_EQ(winmsg({"list"}).out, "");
}

TEST(PexaWinmsg, UsageErrors)
{
    TempEnv env;
    // Each entry must fail with 2. They cover a missing --to, missing or doubled data options, bad
    // hex, a non-numeric handle, an unknown option, a block of 65537 bytes, a 256-character name,
    // a missing --title, and --name with no value.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"shout"},
        {"send", "--dw", "1", "--data", "x"},
        {"send", "--to", "1", "--dw", "1"},
        {"send", "--to", "1", "--dw", "1", "--data", "x", "--hex", "00"},
        {"send", "--to", "1", "--dw", "1", "--hex", "0G"},
        {"send", "--to", "1", "--dw", "1", "--hex", "123"},
        {"send", "--to", "one", "--dw", "1", "--data", "x"},
        {"send", "--to", "1", "--dw", "1", "--data", "x", "--colour", "red"},
        {"send", "--to", "1", "--dw", "1", "--data", std::string(65537, 'x')},
        {"post", "--to", "1", "--name", std::string(256, 'n')},
        {"listen"},
        {"find"},
        {"broadcast", "--name"},
    };
    for (const auto& args : wrong) {
        RunResult r = winmsg(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
        EXPECT_NE(r.err.find("pexa-winmsg: "), std::string::npos);
    }
    // --help after a command still prints the usage with exit 0.
    RunResult help = winmsg({"send", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
}

} // namespace
