#pragma once
// A headless Chromium for tests, driven through chromedriver's WebDriver
// protocol (JSON over HTTP on loopback). One browser session per object.

#include <memory>
#include <string>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStringList>

namespace browser {

class Browser
{
public:
    // True when Chromium and chromedriver are installed (scripts/install-deps).
    static bool Available();

    Browser() = default;
    ~Browser(); // ends the session and the driver
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Starts chromedriver on a free port and a headless Chromium session with
    // these arguments beside the usual ones; false (and why) when either fails.
    bool Start(const QStringList& chromiumArgs = {}, std::string* error = nullptr);
    bool Open(const std::string& url);
    // Runs `script` in the page (a function body, `arguments` as given); its result.
    QJsonValue Run(const std::string& script, const QJsonArray& args = {});
    // Runs `script` whose last argument is a callback; waits until it is called.
    QJsonValue RunAsync(const std::string& script, const QJsonArray& args = {});
    bool Click(const std::string& css);
    // Clears the field and types `text` into it.
    bool Type(const std::string& css, const std::string& text);
    // Sets a field or a selection list as a user would leave it (its input
    // and change events fire); false when there is no such value.
    bool Choose(const std::string& css, const std::string& value);
    std::string Text(const std::string& css);
    // PNG of the visible page.
    QByteArray Screenshot();
    // The last WebDriver error, for failure messages.
    const std::string& LastError() const { return m_error; }

private:
    QJsonValue Command(const char* method, const std::string& path, const QJsonObject& body = {},
                       int timeoutMs = 30000);
    std::string Element(const std::string& css);
    std::string SessionPath(const std::string& rest) const { return "/session/" + m_session + rest; }

    std::unique_ptr<QProcess> m_driver;
    QNetworkAccessManager m_net;
    int m_port = 0;
    std::string m_session;
    std::string m_error;
};

} // namespace browser
