// The updater program: brings the application named in update.ini up to date
// and starts it again. With a display it shows its small window; with
// --no-window (or no display) it reports on the console only.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include "UpdaterWindow.h"
#include "common/files.h"
#include "platform/cp949.h"
#include "platform/paths.h"
#include "updater/Updater.h"

namespace {

bool hasDisplay()
{
    // Any explicit Qt platform, such as an offscreen one, counts as a display, so the window can
    // be created without X11 or Wayland.
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && *qpa)
        return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

int envInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    // atoi gives 0 for text that is not a number, so "abc", "0" and negative values all fall back;
    // "250" gives 250.
    const int n = std::atoi(value);
    return n > 0 ? n : fallback;
}

void writeLog(const QString& line)
{
    std::fprintf(stderr, "updater: %s\n", line.toUtf8().constData());
    const QString stamped = QDateTime::currentDateTime().toString(QStringLiteral("[hh:mm:ss.zzz]")) +
                            QStringLiteral("[Updater][") + line + QStringLiteral("]");
    // The console copy goes to stderr as UTF-8; the log file gets the line with a time stamp and
    // the "[Updater]" tag, converted to CP949.
    common::WriteLog(platform::utf8ToCp949(stamped.toStdString()));
}

} // namespace

int main(int argc, char* argv[])
{
    bool window = hasDisplay();
    // Arguments are read before any application object exists, so --help works with no display;
    // unknown arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-window") == 0) {
            window = false;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: updater [--no-window]\n"
                        "Updates the application named in update.ini (in $UPDATER_HOME or the program's\n"
                        "folder) from its web server and starts it again. Exit code 0 when up to date.\n");
            return 0;
        }
    }
    std::unique_ptr<QCoreApplication> app;
    // A widget window needs a QApplication; without a window a QCoreApplication avoids requiring a
    // GUI platform.
    if (window)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("updater"));

    const std::string folder = platform::programFolder("UPDATER_HOME");
    common::SetProgramFolder(folder);
    updater::UpdaterOptions options;
    options.folder = QString::fromStdString(folder);
    // Tests shorten the wait for the internet; nothing else sets it.
    options.waitIntervalMs = envInt("UPDATER_WAIT_MS", options.waitIntervalMs);
    updater::Updater updater(options);

    QObject::connect(&updater, &updater::Updater::log, &updater, &writeLog);
    // Declared after the updater, so the window, which keeps a pointer to it, is destroyed first.
    std::unique_ptr<updater::UpdaterWindow> view;
    if (window) {
        view = std::make_unique<updater::UpdaterWindow>(&updater);
        // With a window the program ends on its done signal, which comes only after any failure
        // reason has been shown; the exit code is the Outcome value.
        QObject::connect(view.get(), &updater::UpdaterWindow::done, app.get(),
                         [](int outcome) { QCoreApplication::exit(outcome); });
        view->show();
    } else {
        QObject::connect(&updater, &updater::Updater::titleChanged, &updater, [](const QString& title) {
            std::printf("%s\n", title.toUtf8().constData());
            std::fflush(stdout);
        });
        QObject::connect(&updater, &updater::Updater::finished, app.get(),
                         [](int outcome, const QString&) { QCoreApplication::exit(outcome); });
    }
    // Queued with a zero delay so the run starts inside exec(), after every connection above is in
    // place, and its first signals reach the window or the console.
    QTimer::singleShot(0, &updater, &updater::Updater::start);
    return app->exec();
}
