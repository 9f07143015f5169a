// orvantis-browser-policy run as the administrator runs it, on a temporary
// root folder, under umask 077; the files it writes are read back with
// Python's json module, as a reader that shares no code with the tool.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// Code -1 stays when the tool does not finish in time, so every exit-code assertion then fails.
struct ToolRun
{
    int code = -1;
    std::string out, err;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A strict umask shows that the modes the browsers need do not depend on it.
ToolRun Tool(const QStringList& args)
{
    // The shell sets the umask, then exec replaces it with the tool: $0 is the binary and "$@" the
    // arguments, so exit code and output are the tool's own.
    QProcess p;
    p.start(QStringLiteral("/bin/sh"),
            QStringList{QStringLiteral("-c"), QStringLiteral("umask 077 && exec \"$0\" \"$@\""),
                        QStringLiteral(ORVANTIS_BROWSER_POLICY_BIN)} +
                args);
    // A hang past ten seconds returns the default ToolRun with code -1.
    if (!p.waitForFinished(10000))
        return {};
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

// Qt also reports ReadUser-style bits for the current user; the mask keeps only owner, group and
// other bits, so modes compare like octal 0644 and 0755.
constexpr QFileDevice::Permissions kModeMask =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
    QFileDevice::ExeOther;
constexpr QFileDevice::Permissions k0644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
constexpr QFileDevice::Permissions k0755 =
    k0644 | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

QFileDevice::Permissions Mode(const QString& path)
{
    return QFile::permissions(path) & kModeMask;
}

// A missing file reads as "(missing)", which differs from any content the tests put, so an
// unexpected removal shows up.
QByteArray Content(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// An ASSERT failure here returns only from Put, but still marks the test failed.
void Put(const QString& path, const QByteArray& content)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Each test gets a fresh temporary root, removed with its contents when the fixture ends.
class BrowserPolicyTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Without python3 ReadBack cannot check the files, so the test is skipped rather than
        // failed.
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            GTEST_SKIP() << "python3 is needed to read the files back";
    }

    QString Path(const char* relative) const
    {
        return root.path() + QLatin1Char('/') + QLatin1String(relative);
    }
    // The tool's file inside a managed folder given relative to the root.
    QString Policy(const char* managed) const
    {
        return Path(managed) + QStringLiteral("/orvantis-local-network.json");
    }
    // Every run targets the temporary root, so the tests never touch the real /etc.
    ToolRun Run(const QStringList& args) const
    {
        return Tool(QStringList{QStringLiteral("--root"), root.path()} + args);
    }

    // The list as a browser would read it; fails unless the file holds
    // exactly our one key with a list of texts.
    static List ReadBack(const QString& file)
    {
        // The script fails on any key but the policy key or any non-string entry, and prints one
        // origin per line; blank lines are skipped, so an empty list reads back empty.
        QProcess py;
        py.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json, sys\n"
                                 "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                 "assert list(d) == ['LocalNetworkAccessAllowedForUrls'], list(d)\n"
                                 "l = d['LocalNetworkAccessAllowedForUrls']\n"
                                 "assert all(isinstance(o, str) for o in l)\n"
                                 "print('\\n'.join(l))\n"),
                  file});
        py.waitForFinished(10000);
        EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        List out;
        for (const QByteArray& line : py.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                out.push_back(line.toStdString());
        return out;
    }

    QTemporaryDir root;
};

// Relative to the root; they match the managed folders in the tool's browser table.
const char* kChromium = "etc/chromium/policies/managed";
const char* kChrome = "etc/opt/chrome/policies/managed";
const char* kEdge = "etc/opt/edge/policies/managed";

TEST_F(BrowserPolicyTool, AllowsRemovesAndListsForTheInstalledBrowsers)
{
    // Chromium and Edge installed, Chrome not; the administrator has a policy of their own.
    const QString theirs = Path(kChromium) + QStringLiteral("/homepage.json");
    // A policy of the administrator's own beside ours, checked at the end to stay byte-equal.
    const QByteArray theirContent = "{\"HomepageLocation\": \"https://shop.example\"}\n";
    Put(theirs, theirContent);
    // Only edge's base folder exists, so the tool must create its policies/managed folders itself,
    // and chrome gets none.
    ASSERT_TRUE(QDir().mkpath(Path("etc/opt/edge")));

    // Two arguments spell one origin (upper case with a slash, and the default port 443), so each
    // file ends with two origins.
    const ToolRun allow = Run({QStringLiteral("--allow"), QStringLiteral("HTTPS://POS.Example.com/"),
                               QStringLiteral("--allow"), QStringLiteral("http://192.168.0.10:8080"),
                               QStringLiteral("--allow"), QStringLiteral("https://pos.example.com:443")});
    ASSERT_EQ(allow.code, 0) << allow.err;
    EXPECT_TRUE(
        Has(allow.out, "chromium: " + Policy(kChromium).toStdString() + ": https://pos.example.com added"))
        << allow.out;
    EXPECT_TRUE(Has(allow.out, "edge: " + Policy(kEdge).toStdString() + ": http://192.168.0.10:8080 added"));
    EXPECT_TRUE(Has(allow.out, "Restart the browser"));
    const List both = {"http://192.168.0.10:8080", "https://pos.example.com"};
    for (const char* managed : {kChromium, kEdge}) {
        EXPECT_EQ(ReadBack(Policy(managed)), both) << managed;
        // 0644 under umask 077 shows the mode is set explicitly.
        EXPECT_EQ(Mode(Policy(managed)), k0644) << managed;
    }
    for (const char* created : {"etc/opt/edge/policies", kEdge})
        EXPECT_EQ(Mode(Path(created)), k0755) << created << " is created for every user to read";
    EXPECT_FALSE(QFileInfo::exists(Path("etc/opt/chrome"))) << "a browser that is not there gets nothing";
    EXPECT_EQ(Content(theirs), theirContent);

    // Allowing an origin already listed changes no file and asks for no restart.
    const ToolRun again = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com")});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "https://pos.example.com was already allowed")) << again.out;
    EXPECT_FALSE(Has(again.out, "Restart")) << "nothing changed";

    const ToolRun list = Run({QStringLiteral("--list")});
    ASSERT_EQ(list.code, 0) << list.err;
    // --list prints each browser's folder, then its origins indented by two spaces, or "none" when
    // it has no file.
    EXPECT_TRUE(Has(list.out, "chromium: " + Path(kChromium).toStdString() +
                                  "\n  http://192.168.0.10:8080\n  https://pos.example.com\n"))
        << list.out;
    EXPECT_TRUE(Has(list.out, "chrome: " + Path(kChrome).toStdString() + "\n  none\n")) << list.out;

    // The trailing slash is normalised away; an origin in no file is reported but is not an error.
    const ToolRun remove = Run({QStringLiteral("--remove"), QStringLiteral("http://192.168.0.10:8080/"),
                                QStringLiteral("--remove"), QStringLiteral("https://gone.example")});
    ASSERT_EQ(remove.code, 0) << remove.err;
    EXPECT_TRUE(Has(remove.out, "http://192.168.0.10:8080 removed")) << remove.out;
    EXPECT_TRUE(Has(remove.out, "https://gone.example was not allowed")) << remove.out;
    for (const char* managed : {kChromium, kEdge})
        EXPECT_EQ(ReadBack(Policy(managed)), List{"https://pos.example.com"}) << managed;

    // Removing the last origin from one browser deletes its file; the other browser keeps its
    // list.
    const ToolRun last = Run({QStringLiteral("--remove"), QStringLiteral("https://pos.example.com"),
                              QStringLiteral("--browser"), QStringLiteral("chromium")});
    ASSERT_EQ(last.code, 0) << last.err;
    EXPECT_TRUE(Has(last.out, "removed, no origin is left")) << last.out;
    EXPECT_FALSE(QFileInfo::exists(Policy(kChromium)));
    EXPECT_EQ(Content(theirs), theirContent) << "the folder and other policies stay";
    EXPECT_EQ(ReadBack(Policy(kEdge)), List{"https://pos.example.com"}) << "only the named browser";
}

TEST_F(BrowserPolicyTool, CreatesTheFoldersItNeedsReadableByEveryone)
{
    // With no browser folder at all, the chromium entry is written as a fallback, as the output
    // says.
    const ToolRun fallback = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com")});
    ASSERT_EQ(fallback.code, 0) << fallback.err;
    EXPECT_TRUE(Has(fallback.out, "writing Chromium's policy")) << fallback.out;
    EXPECT_EQ(ReadBack(Policy(kChromium)), List{"https://pos.example.com"});

    // --browser chrome creates every folder from etc down, each 0755 under umask 077.
    const ToolRun chrome = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com"),
                                QStringLiteral("--browser"), QStringLiteral("chrome")});
    ASSERT_EQ(chrome.code, 0) << chrome.err;
    EXPECT_EQ(ReadBack(Policy(kChrome)), List{"https://pos.example.com"});
    EXPECT_EQ(Mode(Policy(kChrome)), k0644);
    for (const char* folder :
         {"etc", "etc/opt", "etc/opt/chrome", "etc/opt/chrome/policies", kChrome, "etc/chromium", kChromium})
        EXPECT_EQ(Mode(Path(folder)), k0755) << folder;

    // With no browser folder at all there is nothing to remove.
    QTemporaryDir bare;
    // The root option comes after the action here; with nothing installed a removal succeeds and
    // creates no folder.
    const ToolRun none = Tool({QStringLiteral("--remove"), QStringLiteral("https://pos.example.com"),
                               QStringLiteral("--root"), bare.path()});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_TRUE(Has(none.out, "nothing to remove")) << none.out;
    EXPECT_TRUE(QDir(bare.path()).isEmpty());
}

TEST_F(BrowserPolicyTool, AFileThatIsNotOursStopsTheRunAndStaysAsItIs)
{
    // Three files: truncated JSON, our key plus a foreign key, and a file of ours.
    const QByteArray broken = "{\"LocalNetworkAccessAllowedForUrls\": [\"https://a.example\"\n";
    const QByteArray other =
        "{\"LocalNetworkAccessAllowedForUrls\": [\"https://a.example\"], \"Extra\": 1}\n";
    const QByteArray ours = "{\"LocalNetworkAccessAllowedForUrls\": [\"https://a.example\"]}\n";
    Put(Policy(kChromium), broken);
    Put(Policy(kChrome), other);
    Put(Policy(kEdge), ours);

    // Exit code 1 and no file changed, not even edge's readable one: every file is read before any
    // is written.
    const ToolRun allow = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com")});
    EXPECT_EQ(allow.code, 1);
    EXPECT_TRUE(Has(allow.err, Policy(kChromium).toStdString() + " is left as it is: it is not valid JSON"))
        << allow.err;
    EXPECT_TRUE(Has(allow.err, "\"Extra\"")) << allow.err;
    EXPECT_TRUE(Has(allow.err, "nothing was changed"));
    EXPECT_EQ(Content(Policy(kChromium)), broken);
    EXPECT_EQ(Content(Policy(kChrome)), other);
    EXPECT_EQ(Content(Policy(kEdge)), ours) << "no browser gets a list the others do not";

    const ToolRun remove = Run({QStringLiteral("--remove"), QStringLiteral("https://a.example")});
    EXPECT_EQ(remove.code, 1);
    EXPECT_EQ(Content(Policy(kEdge)), ours);

    // --list still prints the readable file, but ends with code 1 for the others.
    const ToolRun list = Run({QStringLiteral("--list")});
    EXPECT_EQ(list.code, 1);
    EXPECT_TRUE(Has(list.out, "edge: " + Path(kEdge).toStdString() + "\n  https://a.example\n")) << list.out;

    // A link in our file's place would have the write land elsewhere.
    ASSERT_TRUE(QFile::remove(Policy(kChromium)));
    // The link points at a file that does not exist; the tool must refuse it rather than create
    // elsewhere.json through it.
    ASSERT_TRUE(QFile::link(Path("elsewhere.json"), Policy(kChromium)));
    const ToolRun linked = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com"),
                                QStringLiteral("--browser"), QStringLiteral("chromium")});
    EXPECT_EQ(linked.code, 1);
    EXPECT_TRUE(Has(linked.err, "symbolic link")) << linked.err;
    EXPECT_FALSE(QFileInfo::exists(Path("elsewhere.json")));
}

TEST_F(BrowserPolicyTool, BadOriginsAndUsageWriteNothing)
{
    // etc/chromium exists, so the chromium entry counts as installed; its folder must still be
    // empty at the end.
    ASSERT_TRUE(QDir().mkpath(Path("etc/chromium")));
    // Each case pairs arguments with part of the expected message, and all exit with 2. In the
    // escape case a good origin comes first, so one bad origin refuses the whole run, and the
    // message shows ESC as \x1B.
    const struct
    {
        QStringList args;
        const char* says;
    } cases[] = {
        {{QStringLiteral("--allow"), QStringLiteral("https://pos.example.com/pos")}, "path"},
        {{QStringLiteral("--allow"), QStringLiteral("https://*.example.com")}, "wildcards"},
        {{QStringLiteral("--allow"), QStringLiteral("javascript:alert(1)")}, "only http:// and https://"},
        {{QStringLiteral("--allow"), QStringLiteral("https://pos.example.com:70000")}, "1 to 65535"},
        {{QStringLiteral("--allow"), QStringLiteral("https://pos.example.com"), QStringLiteral("--allow"),
          QStringLiteral("https://pos.example.com?x\x1b[2J")},
         "refused \"https://pos.example.com?x\\x1B[2J\": control characters"},
        {{QStringLiteral("--remove"), QStringLiteral("file:///etc/passwd")}, "only http:// and https://"},
        {{}, "say what to do"},
        {{QStringLiteral("--allow")}, "--allow needs a value"},
        {{QStringLiteral("--allow"), QStringLiteral("https://a.example"), QStringLiteral("--remove"),
          QStringLiteral("https://b.example")},
         "one of --allow, --remove and --list"},
        {{QStringLiteral("--list"), QStringLiteral("--browser"), QStringLiteral("firefox")},
         "not \"firefox\""},
        {{QStringLiteral("--list"), QStringLiteral("--bogus")}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Run(c.args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_FALSE(Has(r.err, "\x1b")) << "the terminal never gets the origin's control characters";
    }
    // A root that does not exist is a usage error too.
    const ToolRun noRoot = Tool({QStringLiteral("--list"), QStringLiteral("--root"), Path("missing")});
    EXPECT_EQ(noRoot.code, 2);
    EXPECT_TRUE(Has(noRoot.err, "no folder")) << noRoot.err;
    EXPECT_EQ(QDir(Path("etc/chromium")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(BrowserPolicyTool, AnUnwritableFolderAsksForSudo)
{
    ASSERT_TRUE(QDir().mkpath(Path(kChromium)));
    // 0555: no write for the owner.
    const auto readOnly = k0755 & ~QFileDevice::WriteOwner;
    ASSERT_TRUE(QFile::setPermissions(Path(kChromium), readOnly));
    // Root ignores the mode, so the test cannot run as root; the mode is restored before skipping
    // so the temporary folder can be removed.
    const bool rootWritesAnyway = QFileInfo(Path(kChromium)).isWritable();
    if (rootWritesAnyway) {
        QFile::setPermissions(Path(kChromium), k0755);
        GTEST_SKIP() << "running as root, which writes into any folder";
    }
    const ToolRun allow = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com")});
    EXPECT_EQ(allow.code, 1);
    EXPECT_TRUE(Has(allow.err, "cannot write in " + Path(kChromium).toStdString())) << allow.err;
    EXPECT_TRUE(Has(allow.err, "sudo")) << allow.err;
    EXPECT_FALSE(Has(allow.out, "added")) << allow.out;

    // A browser folder that is missing under an unwritable /etc: the message names that folder.
    ASSERT_TRUE(QFile::setPermissions(Path("etc"), readOnly));
    // etc is read-only and etc/opt is missing, so MakeFolders stops at its first creation and
    // names etc.
    const ToolRun chrome = Run({QStringLiteral("--allow"), QStringLiteral("https://pos.example.com"),
                                QStringLiteral("--browser"), QStringLiteral("chrome")});
    EXPECT_EQ(chrome.code, 1);
    EXPECT_TRUE(Has(chrome.err,
                    "cannot write in " + Path("etc").toStdString() + ": permission denied; run it with sudo"))
        << chrome.err;
    // Modes are restored so QTemporaryDir can delete the tree.
    QFile::setPermissions(Path("etc"), k0755);
    QFile::setPermissions(Path(kChromium), k0755);
}

} // namespace
