/*
 * Downloads one URL into a file in two requests on the event loop. start truncates the file and
 * sends a HEAD; onHeadFinished checks the announced length against maxBytes and sends the GET;
 * onReadyRead appends each chunk to the file and to the SHA-256 while refusing bytes beyond that
 * length; onGetFinished drains what is left and checks the count. Every error goes through fail,
 * which aborts the reply, deletes the file and reports. m_done makes finished come at most once,
 * so an abort after success or a second error is ignored.
 */
#include "updater/Download.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace updater {

namespace {
// 1 MiB: the most the GET reply holds unread before the network is held back.
constexpr qint64 kReadBuffer = 1 << 20;
} // namespace

void setUpdaterHeaders(QNetworkRequest& request)
{
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
    request.setRawHeader("Connection", "Keep-Alive");
    // The body must arrive as the bytes the content length counts: a server
    // that compresses text (the manifest) on the fly would otherwise never match.
    request.setRawHeader("Accept-Encoding", "identity");
}

Download::Download(QNetworkAccessManager* nam, QUrl url, QString filePath, DownloadOptions options,
                   QObject* parent)
    : QObject(parent), m_nam(nam), m_url(std::move(url)), m_path(std::move(filePath)),
      m_options(std::move(options))
{
}

Download::~Download()
{
    if (m_reply) {
        // Disconnected first so that aborting a live reply cannot call back into this object while
        // it is being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QNetworkRequest Download::request() const
{
    QNetworkRequest request(m_url);
    setUpdaterHeaders(request);
    request.setTransferTimeout(m_options.timeoutMs);
    // The server answers over HTTP/1.1 as a plain web server does.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(m_options.ssl);
    return request;
}

void Download::start()
{
    // Create (truncate) the file first, as the download always did.
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("cannot create %1: %2").arg(m_path, m_file.errorString()));
        return;
    }
    m_reply = m_nam->head(request());
    connect(m_reply, &QNetworkReply::finished, this, &Download::onHeadFinished);
}

void Download::abort()
{
    fail(QStringLiteral("stopped"));
}

QNetworkReply* Download::takeFinishedReply()
{
    // Scheduled for deletion rather than deleted, because this runs inside the reply's finished
    // signal; m_reply is cleared before the error check so fail does not abort a reply that
    // already ended.
    QNetworkReply* reply = m_reply;
    reply->deleteLater();
    m_reply = nullptr;
    if (reply->error() != QNetworkReply::NoError) {
        fail(reply->errorString());
        return nullptr;
    }
    return reply;
}

void Download::onHeadFinished()
{
    QNetworkReply* reply = takeFinishedReply();
    if (!reply)
        return;
    bool known = false;
    m_length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // Without a content length there is no size to check the body against, so the download fails
    // instead of guessing.
    if (!known || m_length < 0) {
        fail(QStringLiteral("the server announced no content length for %1").arg(m_url.toDisplayString()));
        return;
    }
    if (m_length > m_options.maxBytes) {
        fail(QStringLiteral("%1 announces %2 bytes, more than the %3 allowed")
                 .arg(m_url.toDisplayString())
                 .arg(m_length)
                 .arg(m_options.maxBytes));
        return;
    }
    emit progress(0, m_length);
    m_reply = m_nam->get(request());
    // The body goes to disk as it comes: the network waits when the disk is
    // slower, instead of the archive piling up in memory.
    m_reply->setReadBufferSize(kReadBuffer);
    connect(m_reply, &QNetworkReply::readyRead, this, &Download::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Download::onGetFinished);
}

void Download::onReadyRead()
{
    if (!m_reply)
        return;
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = m_reply->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        // More than announced: the body cannot match, and it is not kept.
        if (m_written + n > m_length) {
            fail(QStringLiteral("%1 sent more than the %2 bytes it announced")
                     .arg(m_url.toDisplayString())
                     .arg(m_length));
            return;
        }
        if (m_file.write(buffer, n) != n) {
            fail(QStringLiteral("cannot write %1: %2").arg(m_path, m_file.errorString()));
            return;
        }
        m_hash.addData(QByteArrayView(buffer, n));
        m_written += n;
    }
    emit progress(m_written, m_length);
}

void Download::onGetFinished()
{
    // finished can arrive with bytes still unread, so they are drained first; if that drain
    // failed, m_done is set and nothing else runs.
    onReadyRead();
    if (m_done || !takeFinishedReply())
        return;
    if (!m_file.flush()) {
        fail(QStringLiteral("cannot write %1: %2").arg(m_path, m_file.errorString()));
        return;
    }
    m_file.close();
    // A body cut short fails here, e.g. 90 bytes received when the HEAD announced 100.
    if (m_written != m_length) {
        fail(QStringLiteral("%1: received %2 bytes, the server announced %3")
                 .arg(m_url.toDisplayString())
                 .arg(m_written)
                 .arg(m_length));
        return;
    }
    m_done = true;
    DownloadResult result;
    result.ok = true;
    result.size = m_written;
    result.sha256 = m_hash.result().toHex();
    emit finished(result);
}

void Download::fail(const QString& why)
{
    if (m_done)
        return;
    m_done = true;
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        // Disconnected before abort, because abort emits finished, which would otherwise re-enter
        // onGetFinished.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_file.close();
    // The partial file is removed; size still reports the bytes written so far, for the log.
    QFile::remove(m_path);
    DownloadResult result;
    result.error = why;
    result.size = m_written;
    emit finished(result);
}

} // namespace updater
