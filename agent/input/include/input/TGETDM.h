#pragma once
// `TGETDM`: the customer input steps of a transaction. Each step sends its
// commands to the terminal through a `DeviceLink`, shows its prompt through
// the `CustomerSide`, waits on the event loop through a `Waiter` for the next
// stored reply, the one-second tick of the input counter, a cancel or the
// time-out, and writes its results into the transaction it is handed.
//
// The input counter (`Transaction::Counter`, the `TMWait` tag): seconds left,
// -1 cancelled (the transaction's cancel token, or a cancel in a window),
// -2 timed out. It counts down only when the transaction has wait seconds;
// without them a step ends by itself after `InputMaxWaitSec` seconds as a
// time-out, so no step can keep the agent busy for ever. The cancel token is
// seen by every step, counted down or not.
//
// Results: 1 done; 0 failed or cancelled, with the reply text for the POS.

#include "input/CustomerSide.h"
#include "input/DeviceLink.h"
#include "input/Waiter.h"
#include "transaction/Transaction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace input {

// The settings the steps read, copied from the agent's settings per step.
struct InputSettings
{
    std::string DISP_YN, TIT_YN, TIT_MOTOR_YN, TIT_MOUT_YN, ED907_YN, CASH_PAD_YN, SCMC_CD, RECEIVE_TYPE,
        DSC_YN;
    // Longest wait of a step that has no count-down (seconds, at least 1).
    int InputMaxWaitSec = 600;
    // The settings' card-number check for "CN"; unset: 13 to 19 digits.
    std::function<bool(const std::string&)> CheckCardNo;
};

// Reply texts of the steps.
inline constexpr std::string_view kUserCancel = "({'SUC':'01','MSG':'User Cancel !'})";
inline constexpr std::string_view kTimeOut = "({'SUC':'01','MSG':'Time Out !'})";
inline constexpr std::string_view kScreenSignNotAvailable =
    "({'SUC':'01','MSG':'Screen Sign Not Available !'})";
// "({'SUC':'<suc>','MSG':'<msg>'})" with "\" and "'" escaped and control
// characters as \xNN, so a text from the terminal cannot break the reply.
std::string ReplyText(std::string_view suc, std::string_view msg);
// The amount as shown in the windows: thousands separated, " 원" (CP949) after.
std::string AmountText(std::string_view amount);

// The card-read request (data of FB 11 20): "00", the time "yyyymmddhhnnss",
// the amount right-aligned in 9, the terminal id right-aligned in 8, the mode
// and the constant tail. `forCard`: the rules of the card step (else the
// point-card step's).
std::string CardReadRequest(const transaction::Transaction& tx, bool forCard, std::string_view now14);
// The card field written to S09 (S21): the SCMC/SECU layouts for encrypted
// data of 60 characters or more, else data 7-46 (`cash`: 7-40 trimmed).
std::string CardField(std::string_view data, std::string_view scmcCd, bool cash);

class TGETDM final
{
public:
    // Status messages to the POS window (code, CP949 text) and log lines.
    using PostMessage = std::function<void(int code, const std::string& text)>;
    using LogSink = std::function<void(const std::string& line)>;

    TGETDM(DeviceLink& link, Waiter& waiter, CustomerSide& customer, PostMessage post = {}, LogSink log = {});
    ~TGETDM();
    TGETDM(const TGETDM&) = delete;
    TGETDM& operator=(const TGETDM&) = delete;

    int GetCardNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int GetCashNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int GetPointCardNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int GetPIN(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int GetPASS(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int GetCashIC(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    int WaitInCardTIT(transaction::Transaction& tx, const InputSettings& s, std::string& reply);
    // Sends a command and waits for its reply: the reply data's length, -1
    // cancelled ("User Cancel !"), -2 timed out ("Time Out !"). `windowTexts`
    // is "title|message". With `matchCodes` only a reply with the same CMD,
    // GCD and JCD counts (the "CR" device command), else any reply.
    int SndRcvCmd(transaction::Transaction& tx, const InputSettings& s, int cmd, int gcd, bool window,
                  std::string& error, std::string& hexData, std::string& data, const std::string& windowTexts,
                  int seconds, std::string_view sendData, int jcd, bool matchCodes = false);
    // The signature: on the pad (`DSC_YN` not "D") or on the screen. Output
    // kind "BMP" answers with the bitmap, otherwise with the record.
    int GetSign(transaction::Transaction& tx, const InputSettings& s, const std::string& screenCode,
                const std::string& message, const std::string& outKind, std::string& reply);

    // `TMWait`, once per tick: the cancel token sets -1; with wait seconds the
    // counter goes down and ends at -2; without them the step's idle time is
    // counted against `InputMaxWaitSec`.
    void TMWaitTimer(transaction::Transaction& tx);

    // Test hook: the length of one tick of the counter (1000 ms).
    void setTickMs(int ms) { m_tickMs = ms; }

private:
    enum class Round { Continue, Done };
    struct Step;
    // Runs the step's rounds until one says Done (result in `result`), or the
    // counter says -1/-2 (result 0 with the cancel or time-out reply).
    int run(transaction::Transaction& tx, const InputSettings& s, std::string& reply,
            const std::function<Round(const StoredReply&, int& result)>& round, int cancelMessage = 0,
            const std::string& cancelText = {}, const std::string& timeoutText = {});
    // Something the running round must look at: a stored reply, a button.
    void poke()
    {
        ++m_events;
        m_waiter.Wake();
    }
    int send(int cmd, int gcd, std::string_view data, int jcd, std::string* error = nullptr);
    void post(int code, std::string_view utf8Text, std::string_view cp949Tail = {});
    void log(std::string_view name, std::initializer_list<std::string_view> fields);
    int cardLoop(transaction::Transaction& tx, const InputSettings& s, std::string& reply, bool point);
    std::string cardRead(const transaction::Transaction& tx, bool forCard) const;

    DeviceLink& m_link;
    Waiter& m_waiter;
    CustomerSide& m_customer;
    PostMessage m_post;
    LogSink m_log;
    int m_tickMs = 1000;
    // Per step: counting down or not, ticks without a count-down, window shown.
    bool m_countDown = false;
    int m_idleTicks = 0;
    int m_maxIdleTicks = 600;
    bool m_window = false;
    uint64_t m_events = 0; // stored replies and buttons, counted on the main thread
};

} // namespace input
