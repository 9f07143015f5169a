#pragma once
// One run of the updater, without windows: end the application, wait for the
// internet, check the manifest, install each newer version in turn, record it,
// start the application again. A window (or a console) follows its signals.

#include <memory>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "updater/Download.h"
#include "updater/Manifest.h"
#include "updater/Settings.h"

namespace updater {

// How a run ended; the program's exit code.
enum class Outcome : int {
    Done = 0,           // up to date, or every newer version installed
    Closed = 1,         // the user pressed the close button
    NoInternet = 2,     // the server was unreachable for every check
    ManifestFailed = 3, // the manifest could not be downloaded
    ArchiveFailed = 4,  // the archive download failed or its size did not match
    ArchiveRefused = 5, // bad archive name, missing or wrong digest
    UnpackFailed = 6,   // the archive could not be unpacked; nothing was changed
    BadSettings = 7,    // update.ini names no server
};

// The window's texts.
namespace text {
QString ending();
QString waiting(int seconds);
QString checking();
QString receiving();
QString unpacking();
QString completed();
QString unpackError();
} // namespace text

struct UpdaterOptions
{
    QString folder; // program folder: update.ini, Version.ini, archives, installed files
    int waitIntervalMs = 10000;
    int waitCount = 12;
    int probeTimeoutMs = 5000;
    int endPollMs = 100;
};

class Updater final : public QObject
{
    Q_OBJECT
public:
    explicit Updater(UpdaterOptions options, QObject* parent = nullptr);
    ~Updater() override;

    const Settings& settings() const { return m_settings; }
    QString caption() const;   // APPNAME + " Upgrade"
    QString imagePath() const; // background picture, empty when none

    void start();
    void close(); // the close button: stop waiting, start the application, end
    bool isFinished() const { return m_finished; }

signals:
    void titleChanged(const QString& title);
    void progressShown(bool shown);
    void progressChanged(qint64 value, qint64 maximum);
    void log(const QString& line);
    void finished(int outcome, const QString& reason);

private:
    QString path(const char* name) const;
    std::string iniPath() const;
    void setTitle(const QString& title);
    void endApplication();
    void onEndPoll();
    void afterEnd();
    void removeLeftovers();
    void probe(bool waiting);
    void onProbe(bool ok);
    void onWaitTick();
    void checkVersion();
    void onManifest(const DownloadResult& result);
    void install(const Offer& offer);
    void onArchive(const Offer& offer, const DownloadResult& result);
    void onUnpacked(const Offer& offer, const QString& error);
    void restartApplication();
    void finish(Outcome outcome, const QString& reason);
    DownloadOptions downloadOptions() const;
    void dropDownload();

    UpdaterOptions m_options;
    Settings m_settings;
    QNetworkAccessManager m_nam;
    QTimer m_waitTimer;
    QTimer m_probeTimer;
    QTimer m_endTimer;
    QPointer<QTcpSocket> m_socket;
    QPointer<Download> m_download;
    int m_counter = 0;
    bool m_waiting = false;
    quint32 m_endingWindow = 0;
    QElapsedTimer m_endClock;
    QThread* m_unpackThread = nullptr;
    bool m_closeRequested = false;
    bool m_finished = false;
};

} // namespace updater
