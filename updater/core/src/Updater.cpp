/*
 * Drives one update run and reports it through title, progress, log and finished signals. start()
 * asks the running application's window to end, then polls until the window is gone or a bounded
 * wait runs out. afterEnd() clears leftovers and probes the server, retrying on a timer while
 * counting down. Once the server answers, the manifest is fetched, an offer is chosen and checked,
 * and the archive is downloaded, verified and unpacked on a worker thread that reports back
 * through queued calls. After each install the version is recorded and the manifest is read again.
 * Every path ends in finish(), which runs once and restarts the application.
 */
#include "updater/Updater.h"

#include <atomic>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>

#include "platform/cp949.h"
#include "platform/paths.h"
#include "platform/winmsg.h"
#include "updater/Unpack.h"

namespace updater {

namespace text {
// Titles for each stage of a run, sent out through setTitle().
QString ending()
{
    return QStringLiteral("실행중인 프로그램을 종료 합니다.");
}
// The number is shown as given; onWaitTick passes the remaining check count multiplied by 10.
QString waiting(int seconds)
{
    return QStringLiteral("인터넷 접속을 기다립니다 - ") + QString::number(seconds) + QStringLiteral(" 초");
}
QString checking()
{
    return QStringLiteral("프로그램 버전 체킹중입니다.");
}
QString receiving()
{
    return QStringLiteral("신규 프로그램 수신 중 ..");
}
QString unpacking()
{
    return QStringLiteral("수신자료 압축해제 ..");
}
QString completed()
{
    return QStringLiteral("프로그램 Update 완료 !!.");
}
QString unpackError()
{
    return QStringLiteral(" 오류가 발생 하였습니다! ");
}
} // namespace text

namespace {

// Downloaded into the program folder. It is removed at the start, when the installed version is
// current, after each install and on finish, so a copy from an earlier run is not read as this
// run's manifest.
constexpr char kManifest[] = "Version.ini";
// When no application name is set, the window that is ended has this title.
constexpr char kDefaultWindow[] = "Lentomain";

// Settings hold CP949 bytes, which are converted to UTF-8 before they become a QString.
QString fromCp949(const std::string& s)
{
    return QString::fromStdString(platform::cp949ToUtf8(s));
}

} // namespace

// update.ini is loaded from the program folder here. The probe timer is single-shot, and its
// timeout counts as a failed probe.
Updater::Updater(UpdaterOptions options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    m_settings = Settings::load(iniPath());
    m_waitTimer.setInterval(m_options.waitIntervalMs);
    connect(&m_waitTimer, &QTimer::timeout, this, &Updater::onWaitTick);
    m_probeTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, [this] { onProbe(false); });
    m_endTimer.setInterval(m_options.endPollMs);
    connect(&m_endTimer, &QTimer::timeout, this, &Updater::onEndPoll);
}

// A running unpack thread still posts calls to this object, so it is joined before the object
// goes.
Updater::~Updater()
{
    if (m_unpackThread) {
        m_unpackThread->wait();
        delete m_unpackThread;
    }
}

QString Updater::path(const char* name) const
{
    return QDir(m_options.folder).filePath(QString::fromUtf8(name));
}

std::string Updater::iniPath() const
{
    return path("update.ini").toStdString();
}

QString Updater::caption() const
{
    return fromCp949(m_settings.appName) + QStringLiteral(" Upgrade");
}

// Empty when no image is named or the named path is not a regular file. Relative names resolve
// against the program folder.
QString Updater::imagePath() const
{
    if (m_settings.imgFile.empty())
        return {};
    const QString file = QString::fromStdString(
        platform::resolvePath(m_options.folder.toStdString(), platform::cp949ToUtf8(m_settings.imgFile)));
    return QFileInfo(file).isFile() ? file : QString();
}

void Updater::setTitle(const QString& title)
{
    emit titleChanged(title);
}

void Updater::start()
{
    setTitle(text::ending());
    endApplication();
}

// When no window is found, or it cannot be asked to end, the update goes on at once. Otherwise
// m_endTimer polls the window while m_endClock bounds the wait.
void Updater::endApplication()
{
    const std::string title = m_settings.appName.empty() ? std::string(kDefaultWindow) : m_settings.appName;
    const auto window = platform::winmsg::findWindow(title);
    if (!window || !platform::winmsg::endWindowProcess(*window)) {
        afterEnd();
        return;
    }
    emit log(QStringLiteral("asked \"%1\" to end").arg(fromCp949(title)));
    // The application finishes what it is doing first; the wait is bounded.
    m_endingWindow = *window;
    m_endClock.start();
    m_endTimer.start();
}

// Carries on once the window is gone or endWaitSec has passed. The qint64 cast keeps the
// millisecond product out of int range limits: 3000000 seconds gives 3000000000 ms, more than an
// int holds.
void Updater::onEndPoll()
{
    const bool gone = !platform::winmsg::isWindow(m_endingWindow);
    if (!gone && !m_endClock.hasExpired(qint64(m_settings.endWaitSec) * 1000))
        return;
    m_endTimer.stop();
    if (!gone)
        emit log(QStringLiteral("the application did not end within %1 s; updating anyway")
                     .arg(m_settings.endWaitSec));
    afterEnd();
}

// The server address is checked before any network use. A missing or invalid base URL ends the run
// with BadSettings, so checkVersion and install can dereference baseUrl() without checking it.
void Updater::afterEnd()
{
    if (m_finished)
        return;
    QFile::remove(path(kManifest));
    removeLeftovers();
    if (auto url = m_settings.baseUrl(); !url) {
        finish(Outcome::BadSettings, QString::fromStdString(url.error()));
        return;
    }
    probe(false);
}

// A run that was killed while downloading or unpacking leaves its download and
// staging folder behind; they hold nothing installed and go at the next run.
// A backup folder is left alone: it may hold the only copy of replaced files.
void Updater::removeLeftovers()
{
    const QString prefix = QString::fromLatin1(kStagingPrefix.data(), qsizetype(kStagingPrefix.size()));
    // The download file of an interrupted run has a fixed name, so it is removed directly.
    QFile::remove(path(kStagingPrefix.data()) + QStringLiteral("download"));
    const QDir folder(m_options.folder);
    // NoSymLinks keeps a link named like a staging folder from being followed by
    // removeRecursively().
    const QStringList staging = folder.entryList({prefix + QStringLiteral("staging-*")},
                                                 QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : staging) {
        emit log(QStringLiteral("removing %1 left by an interrupted run").arg(name));
        QDir(folder.filePath(name)).removeRecursively();
    }
    const QStringList backups =
        folder.entryList({prefix + QStringLiteral("backup-*")}, QDir::Dirs | QDir::Hidden);
    for (const QString& name : backups)
        emit log(
            QStringLiteral("%1 holds files an interrupted run replaced; check them and remove it").arg(name));
}

// Only one probe is in flight at a time, marked by m_socket. Whichever comes first of connected,
// errorOccurred or the probe timeout settles it in onProbe.
void Updater::probe(bool waiting)
{
    m_waiting = waiting;
    auto* socket = new QTcpSocket(this);
    m_socket = socket;
    connect(socket, &QTcpSocket::connected, this, [this] { onProbe(true); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] { onProbe(false); });
    m_probeTimer.start(m_options.probeTimeoutMs);
    socket->connectToHost(QString::fromStdString(m_settings.probeHost()), m_settings.probePort());
}

// Clearing m_socket first makes any later signal for the same probe return early. A failed first
// probe sets m_counter to waitCount and starts the wait timer, and each failed waiting probe
// counts down. With waitCount 3, the first probe fails and sets 3; ticks then probe at 3, 2 and 1,
// and the third failure reaches 0 and ends the run with NoInternet.
void Updater::onProbe(bool ok)
{
    if (!m_socket || m_finished)
        return;
    QTcpSocket* socket = m_socket;
    m_socket = nullptr;
    m_probeTimer.stop();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (ok) {
        m_waitTimer.stop();
        // checkVersion runs later from the event loop, not inside this socket's signal.
        QTimer::singleShot(20, this, &Updater::checkVersion);
        return;
    }
    if (!m_waiting) {
        m_counter = m_options.waitCount;
        m_waitTimer.start();
        return;
    }
    if (--m_counter <= 0) {
        m_waitTimer.stop();
        finish(Outcome::NoInternet, QStringLiteral("no connection to %1 port %2 after %3 checks")
                                        .arg(QString::fromStdString(m_settings.probeHost()))
                                        .arg(m_settings.probePort())
                                        .arg(m_options.waitCount));
    }
}

void Updater::onWaitTick()
{
    // A tick that arrives while a probe is still connecting is skipped without counting down.
    if (m_socket || m_finished)
        return; // the previous check is still connecting
    setTitle(text::waiting(m_counter * 10));
    probe(true);
}

// Peers are always verified. A CA file named in the settings replaces the default authorities
// instead of adding to them.
DownloadOptions Updater::downloadOptions() const
{
    DownloadOptions options;
    options.maxBytes = m_settings.maxBytes;
    options.timeoutMs = m_settings.timeoutSec * 1000;
    options.ssl = QSslConfiguration::defaultConfiguration();
    options.ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_settings.caFile.empty())
        options.ssl.setCaCertificates(QSslCertificate::fromPath(fromCp949(m_settings.caFile)));
    return options;
}

// Runs once after the probe succeeds and again after each install. Any earlier download is dropped
// before the manifest request.
void Updater::checkVersion()
{
    if (m_finished)
        return;
    const QUrl url = m_settings.baseUrl()->resolved(QUrl(QString::fromLatin1(kManifest)));
    dropDownload();
    m_download = new Download(&m_nam, url, path(kManifest), downloadOptions(), this);
    connect(m_download.data(), &Download::finished, this, &Updater::onManifest);
    m_download->start();
}

// A download may be dropped from inside its own signal: it goes later.
void Updater::dropDownload()
{
    if (m_download)
        m_download->deleteLater();
    m_download = nullptr;
}

// Picks the section for the installed version, or else the DEF fallback. An offer that is not
// newer ends the run with Done. A newer offer must pass checkOffer, which checks its name and
// digest, before any archive request is made.
void Updater::onManifest(const DownloadResult& result)
{
    if (!result.ok) {
        finish(Outcome::ManifestFailed,
               QStringLiteral("the manifest could not be downloaded: ") + result.error);
        return;
    }
    setTitle(text::checking());
    QFile file(path(kManifest));
    if (!file.open(QIODevice::ReadOnly)) {
        finish(Outcome::ManifestFailed, QStringLiteral("the manifest cannot be read: ") + file.errorString());
        return;
    }
    const std::string manifest = file.readAll().toStdString();
    file.close();
    const Offer offer = chooseOffer(manifest, m_settings.ver, m_settings.def);
    if (!isNewer(m_settings.ver, offer.ver)) {
        QFile::remove(path(kManifest));
        finish(Outcome::Done, QStringLiteral("version %1 is current").arg(fromCp949(m_settings.ver)));
        return;
    }
    auto checked = checkOffer(offer, m_settings.requireSha256);
    if (!checked) {
        finish(Outcome::ArchiveRefused, QString::fromStdString(checked.error()));
        return;
    }
    install(*checked);
}

void Updater::install(const Offer& offer)
{
    emit progressShown(true);
    setTitle(text::receiving());
    emit log(QStringLiteral("installing %1 from %2").arg(fromCp949(offer.ver), fromCp949(offer.zip)));
    // The archive's raw bytes are the name on the server.
    const QByteArray encodedName = QByteArray::fromStdString(offer.zip).toPercentEncoding();
    // The percent-encoded name is appended straight to the encoded base. StrictMode makes a
    // malformed result invalid instead of corrected.
    const QUrl url = QUrl::fromEncoded(m_settings.baseUrl()->toEncoded() + encodedName, QUrl::StrictMode);
    // Saved under a name no archive entry or installed file can have.
    const QString file = path(kStagingPrefix.data()) + QStringLiteral("download");
    dropDownload();
    m_download = new Download(&m_nam, url, file, downloadOptions(), this);
    connect(m_download.data(), &Download::progress, this, &Updater::progressChanged);
    // The offer is captured by value, so onArchive still has it when the download ends.
    connect(m_download.data(), &Download::finished, this,
            [this, offer](const DownloadResult& result) { onArchive(offer, result); });
    m_download->start();
}

// A digest mismatch deletes the archive before anything is unpacked. An empty sha256 in the offer
// skips the comparison.
void Updater::onArchive(const Offer& offer, const DownloadResult& result)
{
    const QString archive = path(kStagingPrefix.data()) + QStringLiteral("download");
    if (!result.ok) {
        finish(Outcome::ArchiveFailed, QStringLiteral("the archive %1 could not be downloaded: %2")
                                           .arg(fromCp949(offer.zip), result.error));
        return;
    }
    if (!offer.sha256.empty() && result.sha256.toStdString() != offer.sha256) {
        QFile::remove(archive);
        finish(
            Outcome::ArchiveRefused,
            QStringLiteral("the archive %1 does not match its SHA256 in the manifest (got %2); nothing was "
                           "unpacked")
                .arg(fromCp949(offer.zip), QString::fromLatin1(result.sha256)));
        return;
    }
    setTitle(text::unpacking());
    // Unpacking runs beside the event loop so that the window keeps answering.
    const std::string archivePath = archive.toStdString();
    const std::string folder = m_options.folder.toStdString();
    // Shared with the progress callback on the worker thread; exchange lets only a changed percent
    // be posted. For example, 150 of 300 gives 50, and a second 50 is dropped. A zero total counts
    // as 100.
    auto lastPercent = std::make_shared<std::atomic<int>>(-1);
    // Paths and the offer are captured by copy, so the worker touches no member state; this is
    // used only as the target of queued calls.
    m_unpackThread = QThread::create([this, archivePath, folder, offer, lastPercent] {
        auto result = unpackArchive(archivePath, folder, [this, lastPercent](uint64_t done, uint64_t total) {
            const int percent = total ? static_cast<int>(done * 100 / total) : 100;
            if (lastPercent->exchange(percent) == percent)
                return;
            QMetaObject::invokeMethod(
                this, [this, done, total] { emit progressChanged(qint64(done), qint64(total)); },
                Qt::QueuedConnection);
        });
        const QString error = result ? QString() : QString::fromStdString(result.error());
        // The result returns as a queued call, so onUnpacked runs on the thread that owns this
        // object. It is the worker's last act.
        QMetaObject::invokeMethod(
            this, [this, offer, error] { onUnpacked(offer, error); }, Qt::QueuedConnection);
    });
    m_unpackThread->start();
}

void Updater::onUnpacked(const Offer& offer, const QString& error)
{
    // The worker's last act posted this call, so wait() returns once its lambda has returned. The
    // download file is removed whether or not unpacking worked.
    m_unpackThread->wait();
    delete m_unpackThread;
    m_unpackThread = nullptr;
    QFile::remove(path(kStagingPrefix.data()) + QStringLiteral("download"));
    if (!error.isEmpty()) {
        setTitle(text::unpackError());
        finish(Outcome::UnpackFailed,
               QStringLiteral("the archive %1 was not installed: %2").arg(fromCp949(offer.zip), error));
        return;
    }
    setTitle(text::completed());
    // The version is recorded and the settings are reloaded before the next check, so the next
    // pass treats the new version as installed and asks for the following section.
    if (!saveVersion(iniPath(), offer.ver, offer.def)) {
        finish(Outcome::BadSettings,
               QStringLiteral("version %1 is unpacked but cannot be recorded in update.ini")
                   .arg(fromCp949(offer.ver)));
        return;
    }
    m_settings = Settings::load(iniPath());
    QFile::remove(path(kManifest));
    emit log(QStringLiteral("installed %1").arg(fromCp949(offer.ver)));
    // A close requested during unpacking takes effect here, after the files are in place.
    if (m_closeRequested) {
        finish(Outcome::Closed, QStringLiteral("closed by the user"));
        return;
    }
    // Several versions behind: climb through the manifest one section at a time.
    QTimer::singleShot(20, this, &Updater::checkVersion);
}

void Updater::close()
{
    if (m_unpackThread) {
        // An unpacking half done is never left behind: close once it is in place.
        m_closeRequested = true;
        return;
    }
    finish(Outcome::Closed, QStringLiteral("closed by the user"));
}

// Called from finish() for every outcome. Nothing is started when APPNAME is empty or its window
// is already open.
void Updater::restartApplication()
{
    if (m_settings.appName.empty())
        return;
    if (platform::winmsg::findWindow(m_settings.appName)) {
        emit log(QStringLiteral("\"%1\" is running; not started again").arg(fromCp949(m_settings.appName)));
        return;
    }
    // EXENAME may carry arguments: for example, "shop --x" starts shop with the argument --x.
    QStringList args = QProcess::splitCommand(fromCp949(m_settings.exeName));
    if (args.isEmpty()) {
        emit log(QStringLiteral("update.ini has no EXENAME; the application is not started"));
        return;
    }
    // A bare name with no separator that is not found in the program folder is left as given.
    QString program = args.takeFirst();
    // A relative program name belongs to the program folder, as every relative name does.
    if (QDir::isRelativePath(program) &&
        (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')) ||
         QFileInfo::exists(QDir(m_options.folder).filePath(program))))
        program = QString::fromStdString(
            platform::resolvePath(m_options.folder.toStdString(), program.toStdString()));
    // The application gets no share of the updater's console, as a program
    // started from a window would not.
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setWorkingDirectory(m_options.folder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // startDetached does not tie the application's lifetime to this process.
    if (!process.startDetached())
        emit log(QStringLiteral("cannot start %1").arg(program));
    else
        emit log(QStringLiteral("started %1").arg(program));
}

// Runs only once: the first outcome wins and later calls return. The socket and download are
// disconnected before they are aborted, so none of their handlers run after the run has ended.
void Updater::finish(Outcome outcome, const QString& reason)
{
    if (m_finished)
        return;
    m_finished = true;
    m_waitTimer.stop();
    m_probeTimer.stop();
    m_endTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    if (m_download) {
        m_download->disconnect(this);
        m_download->abort();
    }
    dropDownload();
    QFile::remove(path(kManifest));
    restartApplication();
    emit log(reason);
    emit finished(static_cast<int>(outcome), reason);
}

} // namespace updater
