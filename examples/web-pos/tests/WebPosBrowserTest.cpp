// The example web POS page in headless Chromium against the real agent: a
// sale with the terminal simulator and the PEXA host simulator, Hangul in and
// out in both reply character sets, pages of a public site (Local Network
// Access and its managed policy), and the agent's site allow-list.

#include "AgentHarness.h"
#include "Browser.h"

#include <functional>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using browser::Browser;
using harness::Sim;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Calls the page's own JSONP helper; {"reply": {...}} or {"error": "..."}.
constexpr const char* kCall = R"(
const done = arguments[arguments.length - 1];
window.posCall(arguments[0], arguments[1]).then(
    reply => done({reply: reply}),
    failure => done({error: String((failure && failure.message) || failure)}));
)";

// Waits, on changes of the page's state, until its call has ended; the state.
constexpr const char* kWaitForCall = R"(
const done = arguments[arguments.length - 1];
const ended = () => {
    const state = document.body.dataset.state;
    if (state === 'done' || state === 'failed') { done(state); return true; }
    return false;
};
if (!ended())
    new MutationObserver((changes, observer) => { if (ended()) observer.disconnect(); })
        .observe(document.body, {attributes: true, attributeFilter: ['data-state']});
)";

std::string Str(const QJsonObject& o, const char* key)
{
    return o.value(QString::fromLatin1(key)).toString().toStdString();
}

class WebPos : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!Browser::Available())
            GTEST_SKIP()
                << "chromium and chromedriver are not installed (scripts/install-deps installs them)";
        harness::EnsureApp();
        env = agent.Environment();
        scratch = env.value(QStringLiteral("XDG_RUNTIME_DIR")).toStdString();
    }

    // The card terminal on COM3 with a scenario, the PEXA host, and the agent's VAN row for it.
    void StartSaleServices(const char* scenario = "sale.scn")
    {
        terminal = harness::StartTerminal(agent, QStringLiteral(TERMINAL_SIM),
                                          QStringLiteral(SCENARIO_DIR "/") + QString::fromLatin1(scenario),
                                          scratch + "/terminal.log", 240);
        ASSERT_TRUE(terminal);
        const int port = harness::StartPexaHost(agent, QStringLiteral(PEXAHOST_BIN), scratch + "/pexahost",
                                                pexahost, {}, 240);
        ASSERT_GT(port, 0) << pexahost->Output();
        agent.setup["SHOP_COUNT"] = "1";
        agent.shops["001"] = harness::VanRow("PEXA", "1000000002", port);
    }

    // The browser argument that makes it treat the pages of that loopback port as a public site's.
    static QString PublicSite(int port)
    {
        return q("--ip-address-space-overrides=127.0.0.1:" + std::to_string(port) + "=public");
    }

    // A browser session with these arguments, on `url`.
    static ::testing::AssertionResult OpenPage(Browser& b, const std::string& url,
                                               const QStringList& args = {})
    {
        std::string error;
        if (!b.Start(args, &error))
            return ::testing::AssertionFailure() << error;
        if (!b.Open(url))
            return ::testing::AssertionFailure() << url << ": " << b.LastError();
        return ::testing::AssertionSuccess();
    }

    // The example's folder served on loopback by Python's http.server; its port.
    int ServePages()
    {
        pages = std::make_unique<Sim>(env, QStringLiteral("python3"),
                                      QStringList{QStringLiteral("-u"), QStringLiteral("-m"),
                                                  QStringLiteral("http.server"), QStringLiteral("--bind"),
                                                  QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
                                                  QStringLiteral(PAGES_DIR), QStringLiteral("0")});
        return pages->Ready("Serving HTTP on");
    }

    // The page's address on a server, pointed at the agent.
    std::string PageUrl(const std::string& server, const std::string& charset = "EUC-KR") const
    {
        return server + "/index.html?agent=http://127.0.0.1:" + std::to_string(agent.httpPort) +
               "&charset=" + charset;
    }

    QJsonObject Call(Browser& b, const std::string& request, int timeoutMs = 15000)
    {
        return b.RunAsync(kCall, QJsonArray{q(request), timeoutMs}).toObject();
    }

    QJsonObject LastReply(Browser& b) { return b.Run("return window.posLastReply;").toObject(); }

    // Clicks a button of the page and waits for the call it starts; the page's state.
    std::string Press(Browser& b, const std::string& button)
    {
        if (!b.Click("#" + button))
            return "no " + button + ": " + b.LastError();
        return b.RunAsync(kWaitForCall).toString().toStdString();
    }

    harness::Agent agent;
    QProcessEnvironment env;
    std::string scratch;
    std::unique_ptr<Sim> terminal, pexahost, pages;
};

TEST_F(WebPos, ExamplePageSellsShowsTheApprovalAndCancelsIt)
{
    StartSaleServices();
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    ASSERT_TRUE(agent.Start(true));
    Browser b;
    ASSERT_TRUE(OpenPage(b, PageUrl("http://127.0.0.1:" + std::to_string(pagePort))));
    EXPECT_EQ(b.Run("return document.body.dataset.state;").toString().toStdString(), "idle");

    ASSERT_EQ(Press(b, "btn-check"), "done");
    EXPECT_EQ(Str(LastReply(b), "SUC"), "00");

    // 60,000 won: card and signature on the terminal; the POS key in Hangul comes back as RQ14.
    const std::string key = "주문-0001";
    ASSERT_TRUE(b.Type("#amount", "60000"));
    ASSERT_TRUE(b.Choose("#months", "0"));
    ASSERT_TRUE(b.Type("#pos-key", key));
    ASSERT_EQ(Press(b, "btn-sale"), "done") << agent.Log();
    const QJsonObject sale = LastReply(b);
    EXPECT_EQ(Str(sale, "SUC"), "00");
    EXPECT_EQ(Str(sale, "RQ01"), "D1");
    EXPECT_EQ(Str(sale, "RQ07"), "60000");
    EXPECT_EQ(Str(sale, "RS04"), "0000") << Str(sale, "RS17");
    EXPECT_EQ(Str(sale, "RQ14"), key);
    const std::string approvalNo = Str(sale, "RS09");
    ASSERT_EQ(approvalNo.size(), 8u);
    EXPECT_NE(b.Text("#summary").find(approvalNo), std::string::npos) << b.Text("#summary");
    EXPECT_NE(b.Text("#raw").find("'RS09':'" + approvalNo + "'"), std::string::npos) << b.Text("#raw");
    EXPECT_NE(b.Text("#raw").find("'RQ14':'" + key + "'"), std::string::npos) << b.Text("#raw");

    const QByteArray png = b.Screenshot();
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    const QByteArray shots = qgetenv("ORVANTIS_SCREENSHOT_DIR");
    QFile shot(shots.isEmpty() ? q(scratch + "/web-pos-sale.png")
                               : QString::fromLocal8Bit(shots) + QStringLiteral("/web-pos-sale.png"));
    ASSERT_TRUE(shot.open(QIODevice::WriteOnly));
    shot.write(png);
    shot.close();

    // The last approval and its receipt again, then its cancellation.
    ASSERT_EQ(Press(b, "btn-last-approval"), "done");
    EXPECT_EQ(Str(LastReply(b), "RS09"), approvalNo);
    ASSERT_EQ(Press(b, "btn-reprint"), "done");
    ASSERT_EQ(Press(b, "btn-cancel-last"), "done") << agent.Log();
    const QJsonObject cancel = LastReply(b);
    EXPECT_EQ(Str(cancel, "RQ01"), "D2") << b.Text("#raw");
    EXPECT_EQ(Str(cancel, "RS04"), "0000") << Str(cancel, "RS17");
    // The record of the last answered transaction, for a POS that lost its reply.
    ASSERT_EQ(Press(b, "btn-last-result"), "done");
    EXPECT_EQ(Str(LastReply(b), "RS09"), Str(cancel, "RS09"));
}

TEST_F(WebPos, StopButtonEndsASaleWaitingForTheCard)
{
    // A terminal that never presents a card: the sale waits until the stop button's "CC".
    StartSaleServices("sale-no-card.scn");
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    ASSERT_TRUE(agent.Start(true));
    Browser b;
    ASSERT_TRUE(OpenPage(b, PageUrl("http://127.0.0.1:" + std::to_string(pagePort))));
    ASSERT_TRUE(b.Type("#amount", "1004"));
    ASSERT_TRUE(b.Click("#btn-sale"));
    ASSERT_TRUE(harness::WaitForFileContaining(agent.LogPath(), "REQ=D1")) << agent.Log();
    ASSERT_TRUE(b.Click("#btn-stop"));
    ASSERT_EQ(b.RunAsync(R"(
const done = arguments[arguments.length - 1];
const check = () => (document.getElementById('raw').textContent || '').includes('User Cancel !');
if (check()) done(true);
else new MutationObserver((c, o) => { if (check()) { o.disconnect(); done(true); } })
    .observe(document.body, {attributes: true, subtree: true, childList: true});
)")
                  .toBool(),
              true);
    EXPECT_NE(b.Text("#raw").find("({'SUC':'01','MSG':'User Cancel !'})"), std::string::npos)
        << b.Text("#raw");
}

TEST_F(WebPos, HangulRoundTripInBothReplyCharacterSets)
{
    StartSaleServices();
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    // Syllables of the common set and of the extended one (똠, 쀍), and symbols.
    const std::string key = "똠방각하 쀍 주문①-7";
    for (const char* charset : {"EUC-KR", "UTF-8"}) {
        SCOPED_TRACE(charset);
        agent.setup["CHARSET"] = charset;
        ASSERT_TRUE(agent.Start(true));
        Browser b;
        ASSERT_TRUE(OpenPage(b, PageUrl("http://localhost:" + std::to_string(pagePort), charset)));
        // The same text as the page itself would send it: field 8 of a 1,004 won sale.
        const QJsonObject result = Call(b, "REQ=D1^00^1004^0^^^^" + key + "^^NNN", 120000);
        const QJsonObject reply = result.value(QStringLiteral("reply")).toObject();
        ASSERT_FALSE(reply.isEmpty()) << Str(result, "error") << agent.Log();
        EXPECT_EQ(Str(reply, "RS04"), "0000");
        EXPECT_EQ(Str(reply, "RQ14"), key);
        EXPECT_EQ(agent.Stop(), 0);
    }
}

// A page of a public site may not reach this computer's agent unless the user
// or the administrator allows it; the agent never sees the request.
TEST_F(WebPos, PublicSitePageIsBlockedByTheBrowser)
{
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    ASSERT_TRUE(agent.Start(true));
    const std::string server = "http://127.0.0.1:" + std::to_string(pagePort);
    Browser local;
    ASSERT_TRUE(OpenPage(local, PageUrl(server)));
    EXPECT_EQ(Str(Call(local, "REQ=GV").value(QStringLiteral("reply")).toObject(), "SUC"), "00");

    Browser pub;
    ASSERT_TRUE(OpenPage(pub, PageUrl(server), {PublicSite(pagePort)}));
    const QJsonObject blocked = Call(pub, "REQ=ST");
    EXPECT_TRUE(blocked.value(QStringLiteral("reply")).isUndefined()) << Str(blocked, "error");
    EXPECT_FALSE(Str(blocked, "error").empty());
    EXPECT_EQ(agent.Log().find("REQ=ST"), std::string::npos) << "the agent saw the blocked request";
}

TEST_F(WebPos, ManagedPolicyWrittenByTheToolLetsThePublicSiteIn)
{
    const std::string tool = POLICY_TOOL;
    if (tool.empty())
        GTEST_SKIP() << "orvantis-browser-policy is not part of this build";
    const QString folder = QStringLiteral("/etc/chromium/policies/managed");
    if (!QDir().mkpath(folder) || ::access("/etc/chromium/policies/managed", W_OK) != 0)
        GTEST_SKIP() << "cannot write Chromium's policy folder " << folder.toStdString()
                     << " (run as root to test the managed policy)";
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    ASSERT_TRUE(agent.Start(true));
    const std::string origin = "http://127.0.0.1:" + std::to_string(pagePort);
    auto runTool = [&](const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(q(tool), args);
        p.waitForFinished(20000);
        return std::make_pair(p.exitCode(), p.readAll().toStdString());
    };
    const auto [allowed, allowOut] = runTool(
        {QStringLiteral("--allow"), q(origin), QStringLiteral("--browser"), QStringLiteral("chromium")});
    ASSERT_EQ(allowed, 0) << allowOut;
    struct Remove
    {
        std::function<void()> f;
        ~Remove() { f(); }
    } remove{[&] {
        runTool(
            {QStringLiteral("--remove"), q(origin), QStringLiteral("--browser"), QStringLiteral("chromium")});
    }};

    Browser pub;
    ASSERT_TRUE(OpenPage(pub, PageUrl(origin), {PublicSite(pagePort)}));
    const QJsonObject result = Call(pub, "REQ=GV");
    EXPECT_EQ(Str(result.value(QStringLiteral("reply")).toObject(), "SUC"), "00") << Str(result, "error");
}

TEST_F(WebPos, AllowListServesOnlyTheListedSites)
{
    const int pagePort = ServePages();
    ASSERT_GT(pagePort, 0);
    const std::string port = std::to_string(pagePort);
    agent.setup["HTTP_ALLOW_ORIGINS"] = "http://pos.example.test:" + port + " file";
    ASSERT_TRUE(agent.Start(true));
    Browser b;
    std::string error;
    ASSERT_TRUE(b.Start(
        {QStringLiteral(
            "--host-resolver-rules=MAP pos.example.test 127.0.0.1, MAP other.example.test 127.0.0.1")},
        &error))
        << error;
    const std::string refused = "Remote Client Can not Connect! ";
    const struct
    {
        std::string page;
        bool served;
    } cases[] = {
        {PageUrl("http://pos.example.test:" + port), true},
        {PageUrl("http://other.example.test:" + port), false},
        {PageUrl("http://127.0.0.1:" + port), false}, // "local" is not listed
        {"file://" + std::string(PAGES_DIR) +
             "/index.html?agent=http://127.0.0.1:" + std::to_string(agent.httpPort) + "&charset=EUC-KR",
         true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(b.Open(c.page)) << c.page << b.LastError();
        const QJsonObject reply = Call(b, "REQ=GV").value(QStringLiteral("reply")).toObject();
        EXPECT_EQ(Str(reply, "SUC"), c.served ? "00" : "01") << c.page;
        EXPECT_EQ(Str(reply, "MSG") == refused, !c.served) << c.page;
    }
    const std::string log = agent.Log();
    EXPECT_NE(log.find("[Site Not Allowed][http://other.example.test:" + port + "]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Site Not Allowed][http://127.0.0.1:" + port + "]"), std::string::npos) << log;
}

} // namespace
