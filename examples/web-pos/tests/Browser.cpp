#include "Browser.h"

#include <chrono>
#include <regex>

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace browser {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";
// WebDriver's key for an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// The longest a page script may run (a sale through the page waits for the terminal and the VAN).
constexpr int kScriptTimeoutMs = 120000;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

bool Browser::Available()
{
    return QFileInfo(QString::fromLatin1(kChromium)).isExecutable() &&
           QFileInfo(QString::fromLatin1(kDriver)).isExecutable();
}

Browser::~Browser()
{
    if (!m_session.empty())
        Command("DELETE", SessionPath(""), {}, 10000);
    if (m_driver) {
        m_driver->terminate();
        if (!m_driver->waitForFinished(3000))
            m_driver->kill();
        m_driver->waitForFinished(1000);
    }
}

bool Browser::Start(const QStringList& chromiumArgs, std::string* error)
{
    auto fail = [&](const std::string& why) {
        m_error = why;
        if (error)
            *error = why;
        return false;
    };
    m_driver = std::make_unique<QProcess>();
    m_driver->setProcessChannelMode(QProcess::MergedChannels);
    m_driver->start(QString::fromLatin1(kDriver), {QStringLiteral("--port=0")});
    // "ChromeDriver was started successfully on port 33653."
    const std::regex started("started successfully on port ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string output;
    while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
        while (m_driver->canReadLine()) {
            const std::string line = m_driver->readLine().toStdString();
            output += line;
            std::smatch m;
            if (std::regex_search(line, m, started))
                m_port = std::stoi(m[1].str());
        }
        if (m_port == 0 && !m_driver->waitForReadyRead(500) && m_driver->state() != QProcess::Running)
            break;
    }
    if (m_port == 0)
        return fail("chromedriver did not start: " + output);

    QJsonArray args{QStringLiteral("--headless"),
                    QStringLiteral("--no-sandbox"),
                    QStringLiteral("--disable-gpu"),
                    QStringLiteral("--disable-dev-shm-usage"),
                    QStringLiteral("--disable-quic"),
                    QStringLiteral("--no-first-run"),
                    QStringLiteral("--disable-background-networking"),
                    QStringLiteral("--disable-component-update"),
                    QStringLiteral("--disable-sync"),
                    QStringLiteral("--window-size=1024,900")};
    for (const QString& a : chromiumArgs)
        args.append(a);
    const QJsonObject chrome{{QStringLiteral("binary"), QString::fromLatin1(kChromium)},
                             {QStringLiteral("args"), args}};
    const QJsonObject always{
        {QStringLiteral("browserName"), QStringLiteral("chrome")},
        {QStringLiteral("goog:chromeOptions"), chrome},
        {QStringLiteral("timeouts"), QJsonObject{{QStringLiteral("script"), kScriptTimeoutMs}}}};
    const QJsonValue created = Command(
        "POST", "/session",
        QJsonObject{{QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("alwaysMatch"), always}}}},
        60000);
    m_session = created.toObject().value(QStringLiteral("sessionId")).toString().toStdString();
    if (m_session.empty())
        return fail("no browser session: " + m_error);
    return true;
}

QJsonValue Browser::Command(const char* method, const std::string& path, const QJsonObject& body,
                            int timeoutMs)
{
    QNetworkRequest request(QUrl(q("http://127.0.0.1:" + std::to_string(m_port) + path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    const std::string verb = method;
    QNetworkReply* reply = verb == "GET" ? m_net.get(request)
                           : verb == "DELETE"
                               ? m_net.deleteResource(request)
                               : m_net.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    const QJsonValue value = answer.value(QStringLiteral("value"));
    if (reply->error() != QNetworkReply::NoError ||
        (value.isObject() && value.toObject().contains(QStringLiteral("error")))) {
        m_error = verb + " " + path + ": " + reply->errorString().toStdString() + " " +
                  value.toObject().value(QStringLiteral("message")).toString().left(400).toStdString();
    }
    reply->deleteLater();
    return value;
}

bool Browser::Open(const std::string& url)
{
    m_error.clear();
    Command("POST", SessionPath("/url"), QJsonObject{{QStringLiteral("url"), q(url)}}, 60000);
    return m_error.empty();
}

QJsonValue Browser::Run(const std::string& script, const QJsonArray& args)
{
    return Command("POST", SessionPath("/execute/sync"),
                   QJsonObject{{QStringLiteral("script"), q(script)}, {QStringLiteral("args"), args}});
}

QJsonValue Browser::RunAsync(const std::string& script, const QJsonArray& args)
{
    return Command("POST", SessionPath("/execute/async"),
                   QJsonObject{{QStringLiteral("script"), q(script)}, {QStringLiteral("args"), args}},
                   kScriptTimeoutMs + 10000);
}

std::string Browser::Element(const std::string& css)
{
    const QJsonValue found = Command("POST", SessionPath("/element"),
                                     QJsonObject{{QStringLiteral("using"), QStringLiteral("css selector")},
                                                 {QStringLiteral("value"), q(css)}});
    return found.toObject().value(QString::fromLatin1(kElementKey)).toString().toStdString();
}

bool Browser::Click(const std::string& css)
{
    const std::string id = Element(css);
    if (id.empty())
        return false;
    m_error.clear();
    Command("POST", SessionPath("/element/" + id + "/click"), QJsonObject{});
    return m_error.empty();
}

bool Browser::Type(const std::string& css, const std::string& text)
{
    const std::string id = Element(css);
    if (id.empty())
        return false;
    m_error.clear();
    Command("POST", SessionPath("/element/" + id + "/clear"), QJsonObject{});
    Command("POST", SessionPath("/element/" + id + "/value"), QJsonObject{{QStringLiteral("text"), q(text)}});
    return m_error.empty();
}

bool Browser::Choose(const std::string& css, const std::string& value)
{
    return Run(R"(
const field = document.querySelector(arguments[0]);
if (!field) return false;
field.value = arguments[1];
field.dispatchEvent(new Event('input', {bubbles: true}));
field.dispatchEvent(new Event('change', {bubbles: true}));
return field.value === arguments[1];
)",
               QJsonArray{q(css), q(value)})
        .toBool();
}

std::string Browser::Text(const std::string& css)
{
    const std::string id = Element(css);
    if (id.empty())
        return {};
    return Command("GET", SessionPath("/element/" + id + "/text")).toString().toStdString();
}

QByteArray Browser::Screenshot()
{
    return QByteArray::fromBase64(Command("GET", SessionPath("/screenshot")).toString().toLatin1());
}

} // namespace browser
