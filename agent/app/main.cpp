// The agent program: one instance per user session, no window of its own yet;
// the request servers run on the Qt event loop of the main thread.

#include <cstdio>
#include <string>

#include <QCoreApplication>

#include "PexaBinding.h"
#include "QuitSignals.h"
#include "common/files.h"
#include "intake/AgentCore.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

int main(int argc, char* argv[])
{
    // A second start ends at once, silently.
    auto instance = platform::SingleInstance::acquire("Orvantis");
    if (!instance)
        return 0;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvantis"));
    InstallQuitSignals(app);

    common::SetProgramFolder(platform::programFolder("ORVANTIS_HOME"));

    intake::AgentCore core;
    BindPexaLibrary(core);
    std::string error;
    if (!core.Start(&error))
        std::fprintf(stderr, "orvantis: the request socket is not listening: %s\n", error.c_str());
    const int rc = app.exec();
    core.Shutdown();
    return rc;
}
