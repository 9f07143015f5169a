#pragma once
// Follows each sale into the journal: the approval module and the payment
// flow call it (transaction::ExchangeObserver), the request socket tells it
// when the reply went out, and "LA"/"LR" ask it for replies that were
// answered but never delivered.
//
// A journal that cannot be written does not stop a sale: the failure is logged
// with the request code, and the sale goes on as it would without a journal.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "transaction/TAPPRODM.h"

namespace journal {

class SaleRecorder final : public transaction::ExchangeObserver
{
public:
    struct Hooks
    {
        // PEXA: reserves the serial of the next approval on this thread ("" when the library cannot).
        std::function<std::string()> reserveSerial;
        // The exchange of row `id` ended without a known outcome.
        std::function<void(int64_t id)> outcomeUnknown;
        std::function<void(const std::string& name, const std::vector<std::string>& fields)> log;
    };

    SaleRecorder(Journal& journal, Hooks hooks);

    void Sending(const transaction::Transaction& tx, transaction::VanRoute route, const config::VanRow& van,
                 std::string_view telegram) override;
    void Answered(const transaction::Transaction& tx) override;
    void Failed(const transaction::Transaction& tx, transaction::VanRoute route, int result,
                const std::string& error) override;
    void Replied(const transaction::Transaction& tx, const std::string& reply) override;
    void Stored(const transaction::Transaction& tx) override;

    // The reply went out to the POS (request socket worker).
    void Delivered(const std::string& reply);
    // "LA" with a transaction number, "LR": the reply of an answered,
    // undelivered row; "" when there is none.
    std::string UndeliveredByNumber(const std::string& posNumber);
    // "LR": the record of the HTTP path for such a reply, `({'TRN':'<key>','SUC':...})`:
    // by POS key, or with an empty key the newest one answered at or after `since`.
    std::string UndeliveredRecord(const std::string& posKey, int64_t since);

    int64_t CurrentRow() const { return m_row; }

    // Test hook of the crash tests: with ORVANTIS_TEST_CRASH_AT set to "sent",
    // "answered", "stored" or "replied", the process kills itself with SIGKILL
    // at that point of a sale. Never set in an installation.
    static void CrashPoint(const char* point);

private:
    void failed(const char* what, const std::string& error);

    Journal& m_journal;
    Hooks m_hooks;
    int64_t m_row = 0; // the row of the running sale (main thread only)
};

} // namespace journal
