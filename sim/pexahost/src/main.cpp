// pexahost: the simulated PEXA approval host and merchant download service.
#include "pexahost/engine.h"
#include "pexahost/server.h"
#include "platform/paths.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace {

// Set by OnSignal and polled by Server::Run; atomic so the signal handler and the serving loop can
// share it.
std::atomic<bool> g_stop{false};

void OnSignal(int)
{
    g_stop = true;
}

const char* kUsage =
    "usage: pexahost [options]\n"
    "  --dir DIR           state folder: test CA, server certificate, journal\n"
    "                      (default $PEXAHOST_DIR, else $XDG_STATE_HOME/pexahost)\n"
    "  --data FILE         scenario: merchants, BIN rows, answer rules (default: built-in demo)\n"
    "  --bind ADDR         listen address (default 127.0.0.1)\n"
    "  --port N            approval and BIN table port (default 4120; 0 picks a free port)\n"
    "  --download-port N   merchant download port (default 4110; 0 picks a free port)\n"
    "  --host-name NAME    address clients use, put into the certificate and into \"3210\"\n"
    "                      (default 127.0.0.1)\n"
    "  --export-ca PATH    copy the CA certificate to PATH (e.g. $ORVANTIS_HOME/VAN/PEXA/ca.pem)\n"
    "  --journal FILE      JSON lines of every request (default DIR/requests.jsonl)\n"
    "  --exit-after SEC    stop after SEC seconds (default: run until SIGINT/SIGTERM)\n";

// Uses PEXAHOST_DIR, then XDG_STATE_HOME/pexahost, then HOME/.local/state/pexahost, with "."
// instead of HOME when it is unset; empty variables are skipped.
std::string DefaultDir()
{
    if (const char* d = std::getenv("PEXAHOST_DIR"); d && *d)
        return d;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        return std::string(x) + "/pexahost";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.local/state/pexahost";
}

bool ParsePort(const char* text, int& port)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Trailing characters after the number, or values outside 0..65535, are rejected; 0 is allowed
    // and asks for a free port.
    if (!end || *end || v < 0 || v > 65535)
        return false;
    port = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir = DefaultDir(), data, journalPath, exportCa, hostName = "127.0.0.1";
    pexahost::ServerOptions options;
    int exitAfter = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value, or exits with status 2 and the usage text when
        // none is left.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "pexahost: " << arg << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--dir") {
            dir = value();
        } else if (arg == "--data") {
            data = value();
        } else if (arg == "--bind") {
            options.bind = value();
        } else if (arg == "--port" || arg == "--download-port") {
            // The target is picked by reference, so one branch fills either the approval or the
            // download port.
            if (!ParsePort(value(), arg == "--port" ? options.approvalPort : options.downloadPort)) {
                std::cerr << "pexahost: bad port for " << arg << "\n";
                return 2;
            }
        } else if (arg == "--host-name") {
            hostName = value();
        } else if (arg == "--export-ca") {
            exportCa = value();
        } else if (arg == "--journal") {
            journalPath = value();
        } else if (arg == "--exit-after") {
            // A value that is not a number gives 0, which means running until a signal.
            exitAfter = std::atoi(value());
        } else {
            std::cerr << "pexahost: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }

    auto scenario = data.empty() ? common::Expected<pexahost::Scenario>(pexahost::Scenario::Demo())
                                 : pexahost::Scenario::Load(data);
    if (!scenario) {
        std::cerr << "pexahost: " << scenario.error() << "\n";
        return 1;
    }
    std::string error;
    // Its result is not checked here; a folder that cannot be used shows up as an
    // EnsureCertificates error.
    mkdir(dir.c_str(), 0700);
    if (!pexahost::EnsureCertificates(dir, hostName, options.certificates, error)) {
        std::cerr << "pexahost: " << error << "\n";
        return 1;
    }
    if (!exportCa.empty()) {
        // The library folder may not exist yet on a fresh install.
        if (const size_t slash = exportCa.rfind('/'); slash != std::string::npos && slash > 0)
            platform::forceDirectories(exportCa.substr(0, slash), 0700);
        std::ifstream src(options.certificates.caFile, std::ios::binary);
        std::ofstream dst(exportCa, std::ios::binary | std::ios::trunc);
        if (!(dst << src.rdbuf())) {
            std::cerr << "pexahost: cannot write " << exportCa << "\n";
            return 1;
        }
    }
    // Opened for appending, so restarts add to the same journal.
    std::ofstream journal(journalPath.empty() ? dir + "/requests.jsonl" : journalPath, std::ios::app);
    if (!journal) {
        std::cerr << "pexahost: cannot open the journal\n";
        return 1;
    }
    pexahost::EngineOptions engineOptions;
    engineOptions.advertiseHost = hostName;
    pexahost::Engine engine(std::move(*scenario), engineOptions);
    engine.SetJournal(&journal);
    pexahost::Server server(engine, options);
    if (!server.Start(error)) {
        std::cerr << "pexahost: " << error << "\n";
        return 1;
    }
    // Handlers are installed only after the listeners started, so a signal during startup still
    // ends the process the default way.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::cout << "ca " << options.certificates.caFile << "\n"
              << "listening approval " << options.bind << ":" << server.ApprovalPort() << "\n"
              << "listening download " << options.bind << ":" << server.DownloadPort() << std::endl;
    // Blocks until a signal sets g_stop or exitAfter seconds pass when above 0.
    server.Run(g_stop, exitAfter);
    std::cout << "stopped" << std::endl;
    return 0;
}
