#pragma once
// The payment side of the agent: the input steps on the device I/O module,
// the customer side (headless until windows are plugged in), the VAN
// libraries, the pad's signature drawing, and the dispatcher handlers that
// run a payment ("D1", "B1", ...) and the input commands "SR", "SB", "CI"
// and "CN". Created on the main thread after the device modules, before the
// request socket listens; lives until the program ends.

#include <memory>
#include <string>

#include "input/CustomerSide.h"
#include "input/TGETDM.h"
#include "input/TiodmLink.h"
#include "intake/TPROCDM.h"
#include "signature/SignatureCanvas.h"
#include "transaction/DeviceCommands.h"
#include "transaction/PaymentFlow.h"
#include "transaction/VanLibraries.h"

namespace device {
class TIODM;
}
namespace print {
class TPRTDM;
}
namespace intake {
class AgentCore;
}

class PaymentModules final
{
public:
    PaymentModules(device::TIODM& io, print::TPRTDM& printer);
    ~PaymentModules();
    PaymentModules(const PaymentModules&) = delete;
    PaymentModules& operator=(const PaymentModules&) = delete;

    // Sets the dispatcher's transaction flow, wraps its device handler with
    // the input commands, and gives the intake the "BM" bitmap writer.
    void Wire(intake::AgentCore& core, intake::TPROCDM::Handler deviceCommands);

    // The windows replace the headless customer side when a display exists.
    void SetCustomerSide(input::CustomerSide* side);
    input::TGETDM& Input() { return *m_getdm; }
    transaction::VanLibraries& Vans() { return m_vans; }
    // The sale journal's observer of approval requests and replies (nullptr: none).
    void SetObserver(transaction::ExchangeObserver* observer) { m_payment.observer = observer; }

private:
    bool RunStep(uint8_t step, transaction::Transaction& tx, std::string& reply);
    void Release(transaction::Transaction& tx, const transaction::Release& release);
    bool InputCommand(transaction::Transaction& tx, const std::string& body, std::string& reply);
    input::InputSettings Settings() const;

    device::TIODM& m_io;
    print::TPRTDM& m_printer;
    input::TiodmLink m_link;
    std::unique_ptr<input::Waiter> m_waiter;
    input::HeadlessCustomerSide m_headless;
    std::unique_ptr<input::TGETDM> m_getdm;
    signature::SignatureCanvas m_canvas;
    transaction::VanLibraries m_vans;
    transaction::PaymentContext m_payment;
};
