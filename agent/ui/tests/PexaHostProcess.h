/*
 * Starts the PEXA host simulator as a child process on ports chosen by the system. It exports the
 * simulator's CA certificate to ca.pem in libDir and points PEXA_LIB_DIR there. start() reads the
 * simulator's standard output until both listening ports appear. It returns false if the program
 * path is empty, if the process does not start within 5 s, or if both ports are not seen within 20
 * s; output then holds what it printed. The destructor stops the child.
 */
#pragma once
// The PEXA host simulator as a child process on free ports, stopped at the
// end; its CA certificate goes where the Pexa library looks (PEXA_LIB_DIR).
// Include after defining PEXAHOST_PROGRAM and UI_SCENARIO_DIR.

#include "TestEnv.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include <string>

namespace uitest {

class PexaHost
{
public:
    bool start(const std::string& dir, const std::string& libDir)
    {
        // An empty program path means no simulator was built in, so the caller's assertion fails
        // at once.
        if (std::string(PEXAHOST_PROGRAM).empty())
            return false;
        QDir().mkpath(QString::fromStdString(libDir));
        QDir().mkpath(QString::fromStdString(dir + "/host"));
        // The variable is set for the whole test process, before the library is used.
        qputenv("PEXA_LIB_DIR", QByteArray::fromStdString(libDir));
        m_proc.start(QStringLiteral(PEXAHOST_PROGRAM),
                     {QStringLiteral("--dir"), QString::fromStdString(dir + "/host"),
                      QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--download-port"),
                      QStringLiteral("0"), QStringLiteral("--export-ca"),
                      QString::fromStdString(libDir + "/ca.pem"), QStringLiteral("--data"),
                      QStringLiteral(UI_SCENARIO_DIR "/shops.ini"), QStringLiteral("--exit-after"),
                      QStringLiteral("120")});
        if (!m_proc.waitForStarted(5000))
            return false;
        QString text;
        const QRegularExpression download(QStringLiteral("listening download [0-9.]+:([0-9]+)"));
        const QRegularExpression approval(QStringLiteral("listening approval [0-9.]+:([0-9]+)"));
        const bool up = devicetest::EventWait()
                            .on(&m_proc, &QProcess::readyReadStandardOutput)
                            .until(
                                [&] {
                                    // Output is accumulated and matched again as a whole, because
                                    // a line may arrive split across reads.
                                    text += QString::fromUtf8(m_proc.readAllStandardOutput());
                                    if (const auto m = download.match(text); m.hasMatch())
                                        downloadPort = m.captured(1).toInt();
                                    if (const auto m = approval.match(text); m.hasMatch())
                                        approvalPort = m.captured(1).toInt();
                                    return downloadPort > 0 && approvalPort > 0;
                                },
                                20000);
        if (!up)
            output = text.toStdString() + QString::fromUtf8(m_proc.readAllStandardError()).toStdString();
        return up;
    }
    std::string output; // what the simulator said when it did not come up
    // Asks the child to terminate, and kills it if it has not finished after 3 s.
    ~PexaHost()
    {
        m_proc.terminate();
        if (!m_proc.waitForFinished(3000))
            m_proc.kill();
    }
    int downloadPort = 0;
    int approvalPort = 0;

private:
    QProcess m_proc;
};

} // namespace uitest
