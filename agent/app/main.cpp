// The agent program: one instance per user session, with its windows when a
// display exists; the request servers run on the Qt event loop of the main thread.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include "PaymentModules.h"
#include "PexaBinding.h"
#include "ProcessSetup.h"
#include "common/files.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "intake/AgentCore.h"
#include "intake/TLogDM.h"
#include "intake/TMSGDM.h"
#include "journal/AgentJournal.h"
#include "platform/paths.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "print/TPRTDM.h"
#include "transaction/DeviceCommands.h"
#include "ui/Windows.h"

namespace {

// The device I/O module, the printing module and what the dispatcher's device
// commands work with; created after the dispatcher, before requests arrive.
struct DeviceModules final
{
    device::TIODM iodm;
    print::TPRTDM prtdm{&iodm};
    transaction::DeviceContext ctx;
    std::unique_ptr<PaymentModules> payments;
    std::unique_ptr<journal::AgentJournal> journal; // ends before the payments it follows
    // The printing thread may be waiting for the main thread (its
    // pass-through runs only when no command waits); stopping it must not
    // wait for a main thread that is busy stopping it.
    ~DeviceModules() { iodm.StopPassThrough(); }
};

void PostStatus(int code, const std::string& text)
{
    if (intake::TMSGDM* msg = intake::TMSGDM::Instance())
        msg->MsgPush(code, text);
}

// The sale journal follows every approval request; recovery of the last run's
// unknown outcomes starts here. Without a journal the agent still sells.
void WireJournal(intake::AgentCore& core, DeviceModules& d)
{
    const auto log = [](const std::string& name, const std::vector<std::string>& fields) {
        std::string line = intake::LogLine(name);
        for (const std::string& f : fields)
            line += "[" + f + "]";
        intake::Log(line);
    };
    config::TGV& gv = config::GV();
    journal::AgentJournal::Options o;
    o.dbFolder = gv.DbPath;
    o.optionIni = gv.OptionIni;
    o.pexa = &d.iodm.PexaPosV().pexaApi();
    o.vans = &d.payments->Vans();
    o.post = PostStatus;
    o.log = log;
    d.journal = std::make_unique<journal::AgentJournal>();
    std::string error;
    if (!d.journal->Start(o, &error)) {
        log("JOURNAL", {"Open Error", error});
        d.journal.reset();
        return;
    }
    journal::SaleRecorder* recorder = d.journal->Recorder();
    d.payments->SetObserver(recorder);
    core.Tcp().SetDelivered([recorder](const std::string& reply) { recorder->Delivered(reply); });
    core.Tcp().SetUndeliveredLookup(
        [recorder](const std::string& number, const std::string& key, int64_t since) {
            return number.empty() ? recorder->UndeliveredRecord(key, since)
                                  : recorder->UndeliveredByNumber(number);
        });
}

void WireDeviceModules(intake::AgentCore& core, std::unique_ptr<DeviceModules>& modules)
{
    modules = std::make_unique<DeviceModules>();
    DeviceModules* d = modules.get();
    intake::TPROCDM& proc = core.Proc();
    d->iodm.PostMessage = PostStatus;
    d->iodm.PortReleased = [&proc] { return proc.PortReleased(); };
    d->ctx.io = &d->iodm;
    d->ctx.printer = &d->prtdm;
    d->ctx.setPortReleased = [&proc](bool released) { proc.SetPortReleased(released); };
    d->ctx.postMessage = PostStatus;
    // Payments and the input commands come first; the device commands take the rest.
    d->payments = std::make_unique<PaymentModules>(d->iodm, d->prtdm);
    d->payments->Wire(core, transaction::DispatcherHandler(&d->ctx));
    // The terminal is reset before a request's work and again in its clean-up.
    proc.SetBeginHook([d] { d->iodm.Reset(); });
    proc.SetCleanupHook([d] { d->iodm.Reset(); });
    core.Tcp().SetPrintQueue([d](const std::string& job) { d->prtdm.PrtPush(job); });
    WireJournal(core, *d);
    core.SetDeviceReset([d] { d->iodm.Reset(); });
    d->prtdm.Start(print::PrintSettings::FromGV());
}

} // namespace

int main(int argc, char* argv[])
{
    RestrictNewFiles();
    RaiseOpenFileLimit();
    // A second start ends at once, silently.
    auto instance = platform::SingleInstance::acquire("Orvantis");
    if (!instance)
        return 0;

    // With a display the agent shows its windows; without one it runs headless.
    std::unique_ptr<QCoreApplication> appOwned = ui::HaveDisplay()
                                                     ? std::make_unique<QApplication>(argc, argv)
                                                     : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *appOwned;
    QCoreApplication::setApplicationName(QStringLiteral("Orvantis"));

    common::SetProgramFolder(platform::programFolder("ORVANTIS_HOME"));

    std::unique_ptr<DeviceModules> device;
    intake::AgentCore core;
    BindPexaLibrary(core);
    std::unique_ptr<ui::Windows> windows;
    core.SetModulesHook([&device, &windows](intake::AgentCore& c) {
        WireDeviceModules(c, device);
        ui::Modules m;
        m.gv = &config::GV();
        m.core = &c;
        m.io = &device->iodm;
        if ((windows = ui::StartWindows(m)))
            device->payments->SetCustomerSide(&windows->Customer());
    });
    // Asked to end (the updater, the session, SIGTERM): a transaction that is
    // running finishes first, bounded by its own time-outs, and nothing new is
    // accepted meanwhile; a second signal ends the agent at once.
    platform::onQuitSignals(app, [&app, &core](int count) {
        if (count > 1 || !core.Proc().Busy()) {
            if (count > 1) {
                intake::Log(intake::LogLine("Program End", {"second signal"}));
                core.CancelRunning();
            }
            app.quit();
            return;
        }
        core.StopAccepting();
        intake::Log(intake::LogLine("Program End", {"after the running transaction"}));
        core.Proc().SetIdleHook([&app] { QTimer::singleShot(0, &app, &QCoreApplication::quit); });
    });
    std::string error;
    if (!core.Start(&error))
        std::fprintf(stderr, "orvantis: the request socket is not listening: %s\n", error.c_str());
    const int rc = app.exec();
    if (windows) {
        device->payments->SetCustomerSide(nullptr);
        windows.reset();
    }
    core.Shutdown();
    device.reset();
    return rc;
}
