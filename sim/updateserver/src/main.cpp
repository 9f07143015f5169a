// update-server: serves update manifests and archives from a folder over HTTP
// or HTTPS, with faults on demand. Prints "PORT <n>" once it listens.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include "UpdateServer.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-server"));
    QCommandLineParser cli;
    cli.setApplicationDescription(
        QStringLiteral("Serves the files below --root as an update web server (GET and HEAD).\n"
                       "Faults for a file name (or * for all): length (HEAD announces 7 bytes too many), cut "
                       "(half the body,\n"
                       "then close), slow (small pieces with pauses), 404, tamper (one byte changed)."));
    cli.addHelpOption();
    const QCommandLineOption root(QStringLiteral("root"), QStringLiteral("folder to serve"),
                                  QStringLiteral("dir"));
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("address (default 127.0.0.1)"),
                                  QStringLiteral("addr"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("port (default 0: any free one)"),
                                  QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption https(QStringLiteral("https"),
                                   QStringLiteral("serve HTTPS with a test certificate made now"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"),
                                   QStringLiteral("write the test authority's certificate (PEM) here"),
                                   QStringLiteral("file"));
    const QCommandLineOption fault(QStringLiteral("fault"), QStringLiteral("KIND:FILE, repeatable"),
                                   QStringLiteral("kind:file"));
    cli.addOptions({root, bind, port, https, caOut, fault});
    // process prints help and exits on --help, and it reports and exits on unknown options or
    // missing values.
    cli.process(app);

    updateserver::ServerOptions options;
    options.root = cli.value(root);
    // Usage mistakes exit with 2, and failures at run time exit with 1.
    if (options.root.isEmpty()) {
        std::fprintf(stderr, "update-server: --root is required\n");
        return 2;
    }
    // Each --fault is KIND:FILE, split at the first colon: "cut:v1.1.zip" gives kind "cut" and
    // file "v1.1.zip". A missing colon, an empty kind (colon <= 0) or an unknown kind is refused,
    // and a file name that contains further colons keeps them.
    for (const QString& item : cli.values(fault)) {
        const qsizetype colon = item.indexOf(QLatin1Char(':'));
        updateserver::Fault kind;
        if (colon <= 0 || !updateserver::parseFault(item.left(colon), &kind)) {
            std::fprintf(stderr, "update-server: bad --fault %s\n", item.toUtf8().constData());
            return 2;
        }
        // A second fault for the same file name replaces the first one.
        options.faults.insert(item.mid(colon + 1), kind);
    }
    options.https = cli.isSet(https);
    if (options.https) {
        std::string error;
        // A new authority and server certificate are made at every start, so a client has to read
        // the authority file written below on each run.
        options.certificate = updateserver::makeTestCertificate(&error);
        // makeTestCertificate leaves the fields empty on failure, so an empty certificate means
        // error holds the reason.
        if (options.certificate.certPem.empty()) {
            std::fprintf(stderr, "update-server: %s\n", error.c_str());
            return 1;
        }
        // --ca-out is used only together with --https; the file is truncated and rewritten.
        if (cli.isSet(caOut)) {
            QFile out(cli.value(caOut));
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write(options.certificate.caPem.data(), qint64(options.certificate.caPem.size())) < 0) {
                std::fprintf(stderr, "update-server: cannot write %s\n",
                             cli.value(caOut).toUtf8().constData());
                return 1;
            }
        }
    }
    updateserver::UpdateServer server(options);
    // Port 0 lets the system pick a free port. It is the default, and toUInt also returns it for
    // text that is not a number.
    if (!server.listen(QHostAddress(cli.value(bind)), static_cast<quint16>(cli.value(port).toUInt()))) {
        std::fprintf(stderr, "update-server: %s\n", server.errorString().toUtf8().constData());
        return 1;
    }
    // The port actually bound is printed and flushed at once, because stdout to a pipe is buffered
    // and the parent process waits for this line.
    std::printf("PORT %u\n", static_cast<unsigned>(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
