#pragma once
// One payment from accepted request to reply: the dispatcher's transaction
// path after the VAN row is chosen. Fills the approval record and chooses
// the customer-input plan, runs the plan, releases the terminal, runs the
// simple-payment pre-approval, sends the record to the VAN, then posts the
// outcome to the POS window, prints the receipt, builds the reply, keeps it
// in LastResult.txt and stores the transaction's rows.
//
// What the flow does not own (the input steps, the reply text, the printer,
// the status window, the log) comes in as functions, so the program wires
// the real modules and the tests wire fakes.
//
// Once the VAN has approved, nothing that fails afterwards (receipt,
// LastResult.txt, database rows) changes the reply: the POS gets the approval,
// and the failure goes to the log with the approval number.

#include <cstdint>
#include <functional>
#include <string>

#include "transaction/ApprovalFlows.h"
#include "transaction/TAPPRODM.h"
#include "transaction/Transaction.h"

namespace config {
class TGV;
}

namespace transaction {

struct PaymentContext
{
    config::TGV* gv = nullptr;             // settings, VAN table, files, database
    const device::PexaApi* pexa = nullptr; // the Pexa library's entry points
    VanLibraries* vans = nullptr;          // the bridge and relay libraries
    std::string libraryFolder;             // the Pexa library's working folder

    // Runs one input step of the plan (card, PIN, cash-receipt number,
    // signature, cash IC card, pass code, point card); false with its reply
    // when the step failed.
    std::function<bool(uint8_t step, Transaction& tx, std::string& reply)> runStep;
    // Gives the terminal back after the plan (eject, idle), succeeded or not.
    std::function<void(Transaction& tx, const Release& release)> release;
    // The signature a pre-approval asked for; false with its reply.
    std::function<bool(Transaction& tx, std::string& reply)> signForPreApproval;
    // The approval reply of a transaction that reached the VAN.
    std::function<std::string(Transaction& tx)> buildReply;
    // Queues the receipt and keeps its copy for reprints; 0 when queued.
    std::function<int(const Transaction& tx)> printReceipt;
    // Status messages to the POS window (CP949 text).
    std::function<void(int code, const std::string& text)> post;
    std::function<void(const LogEntry&)> log;
    // Optional: follows the approval request and the reply (the sale journal).
    ExchangeObserver* observer = nullptr;
};

// The reply when something inside the flow failed without a reply of its own.
extern const char* const kFlowError; // ({'SUC':'01','MSG':'Transaction Error ! '})

// Runs the payment; always leaves a reply. Main thread, under the dispatcher's busy flag.
void RunPayment(Transaction& tx, const PaymentContext& ctx, std::string& reply);

} // namespace transaction
