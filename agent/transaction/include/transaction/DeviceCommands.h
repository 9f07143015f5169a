#pragma once
// The dispatcher's device and utility commands: "CK", "CM", "CR", "EP",
// "CS", "EJ", "RC", "CD", "FR", "PR" and "KP". Each handler takes one request
// and returns the reply text the POS gets; they run on the main thread
// under the dispatcher's busy flag, with the device I/O module already reset
// by the dispatcher.
//
// Wiring into the dispatcher (agent start-up, main thread):
//
//     device::TIODM iodm;                     // loads ./Pexa.Dll, opens the card stores
//     print::TPRTDM prtdm(&iodm);             // the terminal's pass-through channel
//     prtdm.Start(print::PrintSettings::FromGV());
//     auto post = [](int code, const std::string& text) {
//         if (auto* m = intake::TMSGDM::Instance()) m->MsgPush(code, text);
//     };
//     iodm.PostMessage = post;                // 1018 "card pulled out"
//     iodm.PortReleased = [&] { return procdm.PortReleased(); };
//     static transaction::DeviceContext ctx;  // must outlive the dispatcher
//     ctx.io = &iodm;
//     ctx.printer = &prtdm;
//     ctx.setPortReleased = [&](bool r) { procdm.SetPortReleased(r); };
//     ctx.postMessage = post;                 // 1020/1021 of "CS"
//     procdm.SetDeviceHandler(transaction::DispatcherHandler(&ctx));
//     procdm.SetBeginHook([&] { iodm.Reset(); });    // step 7: reset the device
//     procdm.SetCleanupHook([&] { iodm.Reset(); });  // step 20: reset again
//     ...
//     iodm.StopPassThrough();                 // at shutdown, before prtdm stops
//
// The program links `orvantis_transaction` (it brings orvantis_device_io,
// orvantis_print and orvantis_config along).
//
// `DispatcherHandler` answers the codes of `DeviceCommandTable()` and returns
// false for any other code ("SR", "SB", "CI", "CN" belong to the input steps),
// so `TPROCDM::Process` answers those "Wrong Request Message !" until they are
// linked. "FR" sets the port-released flag: the clean-up's reset leaves the
// port closed, `Process` clears the flag at its end and the next request's
// reset opens the port again.

#include "transaction/Transaction.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "transaction/Transaction.h"

namespace device {
class TIODM;
}
namespace print {
class TPRTDM;
}

namespace transaction {

// A request as the handlers read it.
struct DeviceRequest
{
    std::string body; // the text after "REQ=", the code first ("CR^^FB^11^02^...")
    std::array<std::string, 37>
        field; // fields 1..36 cut at "^" and trimmed, as request slots are ([0] unused)
    static DeviceRequest FromBody(std::string_view body);
};

// What the handlers work with. Only `io` is required; a missing printer
// makes "EP" print nothing (the reply is the same).
struct DeviceContext
{
    device::TIODM* io = nullptr;
    print::TPRTDM* printer = nullptr;
    // The dispatcher's port-released flag (TPROCDM::SetPortReleased).
    std::function<void(bool)> setPortReleased;
    // Status messages to the POS window (TMSGDM::MsgPush): code and CP949 text.
    std::function<void(int code, const std::string& text)> postMessage;
    // Where "EP" writes the signature bitmap for the raster conversion
    // (default: the program folder). The file is removed afterwards.
    std::string signBmpFolder;
    // The request's transaction while its handler runs (set by
    // DispatcherHandler); waits end when its cancel token is raised.
    transaction::Transaction* tx = nullptr;
};

using DeviceHandler = std::function<std::string(const DeviceRequest&, DeviceContext&)>;

// Code -> handler, one entry per command above.
const std::map<std::string, DeviceHandler>& DeviceCommandTable();

// The handler for `TPROCDM::SetDeviceHandler`: the reply of the code's
// handler and true, or false for a code the table does not have. `ctx` must
// outlive the dispatcher.
std::function<bool(transaction::Transaction& tx, const std::string& body, std::string& reply)>
DispatcherHandler(DeviceContext* ctx);

// ---- the handlers ----
// "CK" waits 1,500 ms for the reader; "RC" 1 s; "CR" field 7 seconds (default 1;
// field 9 "true" asks for the wait window, which is not shown by this module;
// field 10 "Y" lets only a reply with the request's codes count); "CS" 1 s.
std::string HandleCK(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleCM(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleCR(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleEP(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleCS(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleEJ(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleRC(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleCD(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleFR(const DeviceRequest& req, DeviceContext& ctx);
std::string HandleEmpty(const DeviceRequest& req, DeviceContext& ctx); // "PR", "KP"

// ---- the command-and-reply exchange the handlers use ----
struct ExchangeResult
{
    int result = -2;   // length of the reply data; -1 cancelled, -2 timed out
    std::string error; // "User Cancel !", "Time Out !" or empty
    int cmd = 0, gcd = 0, jcd = 0;
    std::string data;    // the reply data
    std::string hexData; // "$" + hexadecimal of the data
};
// Sends the command through the device I/O module and waits (a
// `device::Wait`, no polling) until a reply is stored (with `matchCodes` only
// one with the same CMD, GCD and JCD), the POS cancels, the link breaks (as a
// time-out), or `waitMs` passed (0: no limit but the cancel). A wait that
// ends without the reply tells the link, so a reply that still comes for this
// command is dropped and never answers the next one.
ExchangeResult Exchange(DeviceContext& ctx, int cmd, int gcd, int jcd, std::string_view data, int waitMs,
                        bool matchCodes);

} // namespace transaction
