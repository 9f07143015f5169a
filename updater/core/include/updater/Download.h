#pragma once
// One HTTP(S) download to a local file, on the event loop: a HEAD request
// gives the content length, a GET streams the body into the file while its
// SHA-256 is computed. It succeeds when the file's size equals the content
// length. The file is removed on failure.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace updater {

struct DownloadOptions
{
    qint64 maxBytes = 1LL << 30; // a larger content length is refused before the body
    int timeoutMs = 30000;       // a transfer that stalls this long fails
    QSslConfiguration ssl;       // used for https URLs
};

struct DownloadResult
{
    bool ok = false;
    QString error;     // why it failed, for the log
    qint64 size = 0;   // bytes written
    QByteArray sha256; // lower-case hexadecimal digest of the body
};

class Download final : public QObject
{
    Q_OBJECT
public:
    Download(QNetworkAccessManager* nam, QUrl url, QString filePath, DownloadOptions options,
             QObject* parent = nullptr);
    ~Download() override;
    void start();
    void abort();

signals:
    void progress(qint64 done, qint64 total);
    void finished(const updater::DownloadResult& result);

private:
    QNetworkRequest request() const;
    // The reply that finished, or nullptr (and the download failed) when it carried an error.
    QNetworkReply* takeFinishedReply();
    void onHeadFinished();
    void onReadyRead();
    void onGetFinished();
    void fail(const QString& why);

    QNetworkAccessManager* m_nam;
    QUrl m_url;
    QString m_path;
    DownloadOptions m_options;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_length = -1;
    qint64 m_written = 0;
    bool m_done = false;
};

// HTTP headers every request of the updater carries.
void setUpdaterHeaders(QNetworkRequest& request);

} // namespace updater
