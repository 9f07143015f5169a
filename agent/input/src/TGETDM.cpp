/*
 * Runs the customer input steps: each step wipes the fields it will fill, sends its request to the
 * terminal, installs customer-side handlers and shows a window, then hands a per-reply round
 * function to `run`. `run` owns the wait: it ticks the input counter through TMWaitTimer, wakes on
 * stored replies, button presses and cancels, and ends when the round says Done or the counter
 * reaches -1 or -2. After `run` returns, each step removes its handlers and closes its window, and
 * some also reset the link. The free helpers build the card-read request, the card field, the
 * reply texts and the shown amounts.
 */
#include "input/TGETDM.h"

#include "common/text.h"
#include "common/wipe.h"
#include "platform/cp949.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <cstdio>

namespace input {

namespace {

constexpr int kFB = 0xFB;
constexpr int kReaderGroup = 0x11;
constexpr int kCardRead = 0x20;
constexpr int kTitControl = 0x34;
constexpr int kTitCardIn = 0x35;
constexpr int kIcDetect = 0x09;
constexpr int kCashIcGroup = 0x06;
constexpr std::string_view kTail = "1234567890123456";

std::string cp(std::string_view utf8)
{
    return platform::utf8ToCp949(utf8);
}

// Characters `from`..`to` (1-based, inclusive) of `s`; short texts give what there is.
std::string part(std::string_view s, size_t from, size_t to)
{
    // Example: part("ABCDEFG", 3, 5) is "CDE" and part("ABC", 2, 9) is "BC"; a start past the end
    // or an end before the start gives an empty text.
    if (from < 1 || from > s.size() || to < from)
        return {};
    return std::string(s.substr(from - 1, std::min(to, s.size()) - from + 1));
}

bool startsWith(std::string_view s, std::string_view head)
{
    return s.substr(0, head.size()) == head;
}

// Pads on the left to `width`; a longer text is cut to its first `width` characters, so "12345" in
// 3 gives "123".
std::string rightAligned(std::string_view s, size_t width)
{
    if (s.size() >= width)
        return std::string(s.substr(0, width));
    return std::string(width - s.size(), ' ') + std::string(s);
}

// Left-aligned in exactly `width` characters, cut or padded with spaces on the right.
std::string fit(std::string_view s, size_t width)
{
    std::string out(s.substr(0, std::min(s.size(), width)));
    out.resize(width, ' ');
    return out;
}

// The default card-number check for "CN": 13 to 19 characters, all of them ASCII digits.
bool digitsOnly(const std::string& s)
{
    return s.size() >= 13 && s.size() <= 19 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The transaction code is field 1 when the POS gave one, else `tx.Code`.
const std::string& tranCode(const transaction::Transaction& tx)
{
    return tx.Field(1).empty() ? tx.Code : tx.Field(1);
}

// For a transit sale with field 16 "TK" or "TO", the card request sends amount 1 and the card
// window hides the amount.
bool ticketTransit(const transaction::Transaction& tx)
{
    return tranCode(tx) == "TR" && (tx.Field(16) == "TK" || tx.Field(16) == "TO");
}

// Two CP949 lines with a blank line between them, the layout of the two-line window messages.
std::string lines(std::string_view a, std::string_view b)
{
    return cp(a) + "\r\n\r\n" + cp(b);
}

std::string nowText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toStdString();
}

} // namespace

// Wipes the reply's data and hex data, which can hold card data, before their memory is released.
StoredReply::~StoredReply()
{
    common::WipeString(data);
    common::WipeString(hexData);
}

std::string ReplyText(std::string_view suc, std::string_view msg)
{
    std::string out = "({'SUC':'" + std::string(suc) + "','MSG':'";
    for (const char c : msg) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "'})";
}

std::string AmountText(std::string_view amount)
{
    // An amount that StrToIntTrim reads as 0 gives an empty text, so no amount is shown.
    const int n = common::StrToIntTrim(amount, 0);
    if (n == 0)
        return {};
    // The magnitude is taken through long long, so even the smallest int has a positive value
    // here.
    std::string digits = std::to_string(n < 0 ? -static_cast<long long>(n) : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each group of three digits counted from the right: 1234567 gives
        // "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out + cp(" 원");
}

std::string CardReadRequest(const transaction::Transaction& tx, bool forCard, std::string_view now14)
{
    const char flag1 = tx.Option(1);
    std::string mode = "212";
    // Mode is "242" for option flag 1 "Y"; in the card step any other flag except space or "N"
    // goes in the middle, so flag '3' gives "232"; otherwise it stays "212".
    if (flag1 == 'Y')
        mode = "242";
    else if (forCard && flag1 != ' ' && flag1 != 'N')
        mode = std::string("2") + flag1 + "2";
    std::string amount = tx.S[transaction::send::Amount];
    // Option flag 2 "Y", or a card step on a ticket transit, sends amount 1, right-aligned as
    // eight spaces and then "1".
    if (tx.Option(2) == 'Y' || (forCard && ticketTransit(tx)))
        amount = "1";
    // With a 14-character time the request is always 52 characters long: 2 + 14 + 9 + 8 + 3 + 16.
    return "00" + std::string(now14) + rightAligned(amount, 9) +
           rightAligned(tx.S[transaction::send::Tid], 8) + mode + std::string(kTail);
}

std::string CardField(std::string_view data, std::string_view scmcCd, bool cash)
{
    // Data of 60 characters or more gives characters 47-54 and 61-146 after a head: "SCMC" with
    // the SCMC code fitted into 4 characters (code "AB" gives "SCMCAB  "), or "SECU" when the code
    // is blank.
    if (data.size() >= 60) {
        const std::string tail = part(data, 47, 54) + part(data, 61, 146);
        if (!common::Trim(scmcCd).empty())
            return "SCMC" + fit(scmcCd, 4) + tail;
        return "SECU" + tail;
    }
    // Shorter data gives characters 7-46, or 7-40 trimmed for cash; data of 6 characters or fewer
    // gives an empty field.
    return cash ? common::Trim(part(data, 7, 40)) : part(data, 7, 46);
}

// ---------------------------------------------------------------------------

TGETDM::TGETDM(DeviceLink& link, Waiter& waiter, CustomerSide& customer, PostMessage post, LogSink log)
    : m_link(link), m_waiter(waiter), m_customer(customer), m_post(std::move(post)), m_log(std::move(log))
{
}

// The listener and the handlers capture this object, so both are cleared before it goes away.
TGETDM::~TGETDM()
{
    m_link.SetReplyListener({});
    m_customer.SetHandlers({});
}

void TGETDM::TMWaitTimer(transaction::Transaction& tx)
{
    // The cancel token wins over every other state, even a time-out that has already been set.
    if (tx.Cancel->Cancelled()) {
        tx.Counter = -1;
        return;
    }
    // Once the counter is at -1 or -2 it no longer changes.
    if (tx.Counter < 0)
        return;
    // Counting down from 3, the ticks give 2, then 1, then -2.
    if (m_countDown) {
        // A counter that reached 1 or less times out; it never passes through -1.
        if (--tx.Counter <= 0)
            tx.Counter = -2;
    } else if (++m_idleTicks >= m_maxIdleTicks) {
        // Without a count-down the counter itself stays as it is; with InputMaxWaitSec 600 and
        // 1000 ms ticks, the 600th tick times out after about ten minutes.
        tx.Counter = -2;
    }
}

int TGETDM::run(transaction::Transaction& tx, const InputSettings& s, std::string& reply,
                const std::function<Round(const StoredReply&, int& result)>& round, int cancelMessage,
                const std::string& cancelText, const std::string& timeoutText)
{
    // The counter counts down only when the transaction has input seconds above 0.
    m_countDown = tx.InputTimeoutSec > 0;
    if (tx.Counter < -2)
        tx.Counter = 0; // not a counter value: no step could ever end on it
    // A counter at 0 starts from the transaction's seconds, while a positive counter is kept as it
    // is.
    if (m_countDown && tx.Counter == 0)
        tx.Counter = tx.InputTimeoutSec;
    m_customer.ShowCounter(tx.Counter); // the window starts from the step's value
    m_idleTicks = 0;
    // At least one tick, so an InputMaxWaitSec of 0 or below still ends the step.
    m_maxIdleTicks = std::max(1, s.InputMaxWaitSec);

    // The cancel token, the reply listener and the ticker all wake the wait below; after the loop
    // they are removed in reverse order.
    const int wakeId = tx.Cancel->Subscribe([this] { m_waiter.Wake(); });
    m_link.SetReplyListener([this] { poke(); });
    // Each tick moves the counter, shows it when it changed and wakes the wait, so the loop sees
    // -1 or -2 without polling.
    auto ticker = m_waiter.Every(m_tickMs, [this, &tx] {
        const int before = tx.Counter;
        TMWaitTimer(tx);
        if (tx.Counter != before)
            m_customer.ShowCounter(tx.Counter);
        m_waiter.Wake();
    });

    int result = 0;
    for (;;) {
        // Checked again here, since the token can be set between two ticks.
        if (tx.Cancel->Cancelled())
            tx.Counter = -1;
        if (tx.Counter == -1 || tx.Counter == -2) {
            const bool cancelled = tx.Counter == -1;
            // The pending command is abandoned before a cancelled or timed-out step returns.
            m_link.AbandonCommand();
            // Only the steps that pass a message code post the cancel or time-out text to the POS.
            if (cancelMessage)
                post(cancelMessage, cancelled ? cancelText : timeoutText);
            reply = std::string(cancelled ? kUserCancel : kTimeOut);
            result = 0;
            break;
        }
        // The event count is read before the stored reply, so a reply that lands while the round
        // runs changes m_events and the wait returns at once instead of sleeping over it.
        const uint64_t seen = m_events;
        const StoredReply stored = m_link.Stored();
        int value = 0;
        // The same stored reply is handed to the round again on every wake-up until the link
        // replaces or clears it.
        if (round(stored, value) == Round::Done) {
            result = value;
            break;
        }
        // There is no time limit here; the ticker moves the counter to -2, and that is what ends
        // the wait.
        m_waiter.WaitUntil(
            [&] {
                return m_events != seen || tx.Counter == -1 || tx.Counter == -2 || tx.Cancel->Cancelled();
            },
            -1);
    }

    ticker.reset();
    m_link.SetReplyListener({});
    tx.Cancel->Unsubscribe(wakeId);
    return result;
}

// The error text goes out only when the caller asks for it; the result is the link's own.
int TGETDM::send(int cmd, int gcd, std::string_view data, int jcd, std::string* error)
{
    std::string e;
    const int r = m_link.Send(cmd, gcd, data, jcd, e);
    if (error)
        *error = e;
    return r;
}

// The UTF-8 text is converted to CP949 and the tail, already CP949, is appended; nothing is posted
// without a sink.
void TGETDM::post(int code, std::string_view utf8Text, std::string_view cp949Tail)
{
    if (m_post)
        m_post(code, cp(utf8Text) + std::string(cp949Tail));
}

// Writes one line "[hh:mm:ss.zzz][name][field]..." per call, and only when a sink is set.
void TGETDM::log(std::string_view name, std::initializer_list<std::string_view> fields)
{
    if (!m_log)
        return;
    std::string line = "[" + QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString() +
                       "][" + std::string(name) + "]";
    for (std::string_view f : fields)
        line += "[" + std::string(f) + "]";
    m_log(line);
}

std::string TGETDM::cardRead(const transaction::Transaction& tx, bool forCard) const
{
    return CardReadRequest(tx, forCard, nowText());
}

// Customer-side handlers common to every step: a cancel ends the step.
namespace {
// The handlers capture `tx` and the waiter by reference, so every step clears them with
// SetHandlers({}) before it returns.
CustomerSide::Handlers cancelOnly(transaction::Transaction& tx, Waiter& w)
{
    CustomerSide::Handlers h;
    // A cancel in a window sets -1, and the step ends as cancelled at its next check.
    h.cancel = [&tx, &w] {
        tx.Counter = -1;
        w.Wake();
    };
    // A restart puts a counting-down counter back to its full seconds, while a counter already at
    // -1 or -2 stays there.
    h.restartCount = [&tx, &w] {
        if (tx.InputTimeoutSec > 0 && tx.Counter >= 0)
            tx.Counter = tx.InputTimeoutSec;
        w.Wake();
    };
    h.code = tx.Code;
    h.tid = tx.S[transaction::send::Tid];
    return h;
}

CustomerSide::Resend buttonResend(const transaction::Transaction& tx)
{
    // A window's own card button reads with the plain amount and mode "212".
    transaction::Transaction dummy;
    // Only the amount and the terminal id are taken from `tx`; nothing else of it reaches the
    // request.
    dummy.S[transaction::send::Amount] = tx.S[transaction::send::Amount];
    dummy.S[transaction::send::Tid] = tx.S[transaction::send::Tid];
    // The time in the request is taken when the window is built, not when the button is pressed.
    return {kFB, kReaderGroup, kCardRead, CardReadRequest(dummy, false, nowText())};
}
} // namespace

// ---------------------------------------------------------------------------
// Card steps

int TGETDM::GetCardNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    using namespace transaction::send;
    if ((tx.S[InputType] == "T" || tx.S[InputType] == "@") && tx.S[InputData].size() >= 11)
        return 1; // card data supplied by the POS
    // Otherwise the card fields are wiped first, so no earlier card remains if the step fails.
    for (int f : {Field21, CardEntry, InputType, InputData, ChipData})
        common::WipeString(tx.S[static_cast<size_t>(f)]);

    // The request is wiped on every exit after this point.
    std::string request = cardRead(tx, true);
    std::string error;
    int sent = 0;
    // With TIT_YN or TIT_MOTOR_YN the reader gets control data "02" or "03" instead of the card
    // request; cardLoop sends the request once the reader answers with that code.
    if (s.TIT_YN == "Y")
        sent = send(kFB, kReaderGroup, "02", kTitControl, &error);
    else if (s.TIT_MOTOR_YN == "Y")
        sent = send(kFB, kReaderGroup, "03", kTitControl, &error);
    else
        sent = send(kFB, kReaderGroup, request, kCardRead, &error);
    if (sent < 0) {
        // A terminal that does not take the card request (unplugged, port
        // closed) will not send a card either: the POS learns it now rather
        // than at the end of the wait.
        common::WipeString(request);
        log("GetCardNo", {"Send Fail", error});
        // The link's own error text is used when it has one.
        reply = ReplyText("01", common::Trim(error).empty() ? "Reader Not Connect !" : common::Trim(error));
        m_link.Reset();
        return 0;
    }

    m_window = s.DISP_YN == "Y";
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (m_window) {
        const std::string& amount = tx.S[Amount];
        // Amount "1" or "0", or a ticket transit, shows no amount in the window.
        const bool hide = amount == "1" || amount == "0" || ticketTransit(tx);
        m_customer.ShowWait({}, tx.Option(1) == 'Y' ? cp("카드번호를 입력해주세요") : std::string(),
                            hide ? std::string() : AmountText(amount), buttonResend(tx));
    }
    const int result = cardLoop(tx, s, reply, false);
    common::WipeString(request);
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    m_link.Reset();
    return result;
}

int TGETDM::GetPointCardNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    using namespace transaction::send;
    // Also wipes S[20] and S[21], where this step writes its result.
    for (int f : {Field21, CardEntry, InputType, InputData, 20, 21, ChipData})
        common::WipeString(tx.S[static_cast<size_t>(f)]);
    std::string request = cardRead(tx, false);
    // A failed send does not end this step; it then ends only on card data, a cancel or the
    // time-out.
    send(kFB, kReaderGroup, request, kCardRead);
    common::WipeString(request);
    m_window = s.DISP_YN == "Y";
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (m_window)
        m_customer.ShowWait({},
                            cp(tx.Option(1) == 'Y' ? "카드번호를 입력해주세요" : "선불카드를 읽어 주세요"),
                            AmountText(tx.S[Amount]), buttonResend(tx));
    const int result = cardLoop(tx, s, reply, true);
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    m_link.Reset();
    return result;
}

int TGETDM::cardLoop(transaction::Transaction& tx, const InputSettings& s, std::string& reply, bool point)
{
    using namespace transaction::send;
    // With TIT_YN or ED907_YN, a "no card" report only keeps the wait going, and errors and
    // fallbacks send control "01" to the reader.
    const bool unattended = s.TIT_YN == "Y" || s.ED907_YN == "Y";
    const auto update = [this](const std::string& text) {
        if (m_window)
            m_customer.Update(text);
    };
    // Each new request carries a fresh time, and it follows the card step's rules except in the
    // point-card loop.
    const auto readAgain = [&] {
        std::string request = cardRead(tx, !point);
        send(kFB, kReaderGroup, request, kCardRead);
        common::WipeString(request);
    };
    const std::string reading = lines("카드를 읽고 있습니다", "잠시만 기다려주세요");
    const std::string insert = cp("카드를 넣어주세요");

    return run(tx, s, reply, [&](const StoredReply& r, int& result) {
        const std::string_view d(r.data);
        // 1. The unattended reader has the card (or not yet).
        if (r.Is(kFB, kReaderGroup, kTitControl) && r.rcd == 0 &&
            (startsWith(d, "02") || startsWith(d, "03"))) {
            // The reader is ready when data "02" is followed by the bytes 0x01 0x01, or when data
            // "03" has "02" at characters 3-4; either way the card request goes out.
            const bool ready =
                startsWith(d, "02") ? d.size() >= 4 && d[2] == 0x01 && d[3] == 0x01 : part(d, 3, 4) == "02";
            readAgain();
            update(ready ? reading : insert);
            return Round::Continue;
        }
        // 2. An IC card was detected.
        if (r.Is(kFB, kReaderGroup, kIcDetect) && r.rcd == 0 && (point || s.TIT_MOTOR_YN != "Y")) {
            if (!point)
                post(1019, "IC 카드 DETECT");
            update(point ? lines(" 선불카드를 읽고 있습니다", "잠시만 기다려주세요")
                         : lines(" 카드를 읽고 있습니다", "잠시만 기다려주세요"));
            readAgain();
            return Round::Continue;
        }
        if (r.Is(kFB, kReaderGroup, kCardRead)) {
            // 3. Reader error. The unattended readers say "no card" while they
            // wait; every other error ends the step, with a window or without.
            if (r.rcd == 0xFF) {
                const std::string text = r.data;
                // Only the unattended readers' "no card" is cleared and waited over.
                if (unattended && startsWith(text, cp("카드 없음"))) {
                    update(insert);
                    m_link.ClearStored();
                    return Round::Continue;
                }
                post(1012, "리더기 에러수신 #", text);
                std::string msg = text;
                // A TIT reader shows one of two texts of its own, picked by whether the error
                // starts with the fallback text; both unattended kinds then get control "01".
                if (unattended) {
                    if (s.TIT_YN == "Y")
                        msg = cp(startsWith(text, cp("비정상 FALLBACK"))
                                     ? "처리할수없는카드 다른 카드를 사용해주세요"
                                     : "카드 리딩 실패 다른 카드를 사용해주세요");
                    send(kFB, kReaderGroup, "01", kTitControl);
                }
                reply = ReplyText("01", msg);
                result = 0;
                return Round::Done;
            }
            // 4. Fallback: the customer swipes the card next.
            if (r.rcd == 0xF3 || r.rcd == 0xF4) {
                post(r.rcd == 0xF3 ? 1015 : 1016,
                     r.rcd == 0xF3 ? "IC 카드 읽기 실패 MS 거래요망" : "MS 로 입력 IC 거래 요망");
                if (!unattended) {
                    update(r.data);
                } else {
                    send(kFB, kReaderGroup, "01", kTitControl);
                    update(lines(point ? "선불카드를 뽑아주십시오" : "카드를 뽑아주십시오",
                                 "(MS카드 거래로 진행됩니다)"));
                }
                // Cleared so that the same fallback reply is not handled again on the next
                // wake-up.
                m_link.ClearStored();
                return Round::Continue;
            }
            // 5. Reading.
            if (r.rcd == 0 && !point)
                update(!tx.Field(34).empty() ? tx.Field(34)
                                             : lines(" 승인 처리 중입니다.", "잠시만 기다려주세요"));
        }
        // 6. Anything but card data.
        if (!(r.Is(kFB, kReaderGroup, kCardRead) && r.rcd == 2)) {
            // Any other reply is cleared so it is not handed to the round again; an empty store
            // (cmd 0) needs no clearing.
            if (r.cmd != 0)
                m_link.ClearStored();
            return Round::Continue;
        }
        // 7. Card data.
        post(1013, "IC/MSR 카드번호 수신");
        // The point card writes "A" to S[20] and the card field to S[21], and nothing else.
        if (point) {
            tx.S[20] = "A";
            tx.S[21] = CardField(d, s.SCMC_CD, false);
            result = 1;
            return Round::Done;
        }
        tx.CardBin = part(d, 7, 12);
        if (s.RECEIVE_TYPE == "Orvantis2")
            tx.CardData = part(d, 7, 46);
        const std::string& bin27 = tx.Field(27);
        // CardBin holds characters 7-12; a six-character field 27 that differs from them fails the
        // step.
        if (bin27.size() == 6 && bin27 != tx.CardBin) {
            reply = ReplyText("01", "NOT MATCH CARD BIN");
            result = 0;
            return Round::Done;
        }
        const std::string& code = tranCode(tx);
        // CI and CN only query the card: the reply carries the number, the result is 0 even on
        // success, and the card fields stay wiped.
        if (code == "CI" || code == "CN") {
            if (code == "CI") {
                // CI answers with characters 7-12 for data of 60 characters or more, else with
                // 7-22.
                reply = ReplyText("00", d.size() > 59 ? part(d, 7, 12) : part(d, 7, 22));
            } else {
                std::string number = common::Trim(part(d, 7, 46));
                // Data of 60 characters or more never passes the check.
                const bool ok = d.size() < 60 && (s.CheckCardNo ? s.CheckCardNo(number) : digitsOnly(number));
                reply = ok ? ReplyText("00", number) : ReplyText("01", cp("지원하지 않는 카드입니다."));
                common::WipeString(number);
            }
            if ((s.TIT_YN == "Y" || s.TIT_MOTOR_YN == "Y" || s.ED907_YN == "Y") && s.TIT_MOUT_YN != "Y")
                send(kFB, kReaderGroup, "01", kTitControl); // give the card back
            result = 0;
            return Round::Done;
        }
        // Field 21 from the POS wins over characters 1-3 of the data.
        tx.S[Field21] = !tx.Field(21).empty() ? tx.Field(21) : part(d, 1, 3);
        // Character 4 plus "0B": data "123M..." gives "M0B".
        tx.S[CardEntry] = part(d, 4, 4) + "0B";
        // Data starting with "B" gives input type "B"; any other data gives "A".
        tx.S[InputType] = startsWith(d, "B") ? "B" : "A";
        // CvmKind comes from character 5 of the link's received data, not from the stored reply.
        tx.CvmKind = part(m_link.RcvData(), 5, 5);
        tx.S[InputData] = CardField(d, s.SCMC_CD, false);
        std::string emv = m_link.Emv();
        // EMV data of 20 characters or fewer is left out, and EmvKind takes characters 12-13 of
        // longer data.
        if (emv.size() > 20) {
            tx.S[ChipData] = emv;
            tx.EmvKind = part(emv, 12, 13);
        }
        // The local copy is wiped, and `tx` keeps its own.
        common::WipeString(emv);
        result = 1;
        return Round::Done;
    });
}

int TGETDM::GetCashNo(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    using namespace transaction::send;
    for (int f : {Field21, CardEntry, InputType, InputData, ChipData})
        common::WipeString(tx.S[static_cast<size_t>(f)]);
    // With CASH_PAD_YN "Y" the pad gets its command before the window opens.
    if (s.CASH_PAD_YN == "Y")
        send(0xC3, 0, {}, 0);
    m_window = s.DISP_YN == "Y";
    CustomerSide::Handlers h = cancelOnly(tx, m_waiter);
    // A number keyed on the screen arrives as if the terminal had sent it;
    // five digits or fewer are not a cash-receipt number.
    h.keyedNo = [this](const std::string& number) {
        if (number.size() > 5)
            m_link.SetStored(0xC5, 0, 0, 0, number);
    };
    m_customer.SetHandlers(std::move(h));
    if (m_window)
        m_customer.ShowKeyIn(cp("현금영수증 인식번호를 입력해주세요"), buttonResend(tx));
    const int result = run(tx, s, reply, [&](const StoredReply& r, int& value) {
        // A keyed number, from the terminal or from the window, is stored trimmed with input type
        // "@".
        if (r.cmd == 0xC5) {
            tx.S[InputType] = "@";
            tx.S[InputData] = common::Trim(r.data);
            value = 1;
            return Round::Done;
        }
        // A reader error ends the step with the reader's text and result 0.
        if (r.Is(kFB, kReaderGroup, kCardRead) && r.rcd == 0xFF) {
            reply = ReplyText("01", r.data);
            return Round::Done;
        }
        // Card data also counts: it uses the cash layout of CardField, and any chip data is
        // cleared.
        if (r.Is(kFB, kReaderGroup, kCardRead) && r.rcd == 2) {
            tx.S[Field21] = part(r.data, 1, 3);
            tx.S[CardEntry] = part(r.data, 4, 4) + "0B";
            tx.S[InputType] = "A";
            tx.S[InputData] = CardField(r.data, s.SCMC_CD, true);
            common::WipeString(tx.S[ChipData]);
            value = 1;
            return Round::Done;
        }
        return Round::Continue;
    });
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    m_link.Reset();
    return result;
}

// ---------------------------------------------------------------------------
// Keyed steps

int TGETDM::GetPIN(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    post(1001, "비밀번호 입력");
    send(0xF3, 0, {}, 0);
    // The PIN window is always shown, whatever DISP_YN says.
    m_window = true;
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    m_customer.ShowPin(AmountText(tx.S[transaction::send::Amount]));
    // S[16] is wiped before the wait, so a cancelled step leaves it empty.
    common::WipeString(tx.S[16]);
    const int result = run(
        tx, s, reply,
        [&](const StoredReply& r, int& value) {
            if (r.cmd == 0xF5 && r.rcd == 0) {
                tx.S[16] = common::Trim(r.data);
                value = 1;
                return Round::Done;
            }
            return Round::Continue;
        },
        1002, "비밀번호 사용자취소", "비밀번호 타임아웃");
    m_customer.SetHandlers({});
    m_customer.Close();
    return result;
}

int TGETDM::GetPASS(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    // A password in field 18 from the POS is used as it is, and the terminal is not asked.
    if (!tx.Field(18).empty()) {
        tx.S[16] = tx.Field(18);
        return 1;
    }
    send(0xF8, 0, {}, 0);
    m_window = s.DISP_YN == "Y";
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (m_window)
        m_customer.ShowWait({}, cp("비밀번호를 입력 해 주세요"), AmountText(tx.S[transaction::send::Amount]),
                            {});
    common::WipeString(tx.S[16]);
    const int result = run(tx, s, reply, [&](const StoredReply& r, int& value) {
        if (r.cmd == 0xF9 && r.rcd == 0) {
            // Unlike the PIN, the password is kept untrimmed.
            tx.S[16] = r.data;
            value = 1;
            return Round::Done;
        }
        return Round::Continue;
    });
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    return result;
}

int TGETDM::GetCashIC(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    using namespace transaction::send;
    // UseDevice starts at 0; the first request moves it to 5, the second to 2 and back to 0 after
    // the relay, and the pattern then repeats.
    m_link.SetUseDevice(0);
    log("RcvData   ", {"Req 0609    "});
    // The request data is field 4 of the transaction.
    send(kFB, kCashIcGroup, tx.Field(4), 0x09);
    m_window = s.DISP_YN == "Y";
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (m_window)
        m_customer.ShowWait({}, cp("현금 IC 카드를 읽어 주세요"), AmountText(tx.S[Amount]), {});
    for (int f : {CardEntry, InputType, InputData, Installment, SignYn, ChipData})
        common::WipeString(tx.S[static_cast<size_t>(f)]);

    const int result = run(tx, s, reply, [&](const StoredReply& r, int& value) {
        if (r.cmd == kFB && r.gcd == kCashIcGroup && (r.jcd == 0x03 || r.jcd == 0x04)) {
            // The reader asks for the PIN or the account: the request goes on to
            // the other device (serial + POS-program relay, then the gateway).
            const bool pin = r.jcd == 0x03;
            if (m_link.UseDevice() == 0) {
                m_link.SetUseDevice(5);
                if (m_window)
                    m_customer.Update(cp("현금 IC 카드") + "\r\n" +
                                      cp(pin ? "비밀번호를 입력해주세요" : "계좌를 선택해주세요"));
            } else if (m_link.UseDevice() == 5) {
                m_link.SetUseDevice(2);
                if (m_window)
                    m_customer.Update(cp("현금 IC 카드") + "\r\n" +
                                      cp(pin ? "비밀번호 처리중입니다" : "계좌 처리중입니다"));
            }
            log("RcvData   ", {pin ? "Req 0603    " : "Req 0604    "});
            // The reply's hex data goes back with "$" in front, under the reader's own JCD.
            std::string relay = "$" + r.hexData;
            send(kFB, kCashIcGroup, relay, r.jcd);
            common::WipeString(relay);
            // Only the second request of each pair returns UseDevice to 0; after the first it
            // stays at 5.
            if (m_link.UseDevice() == 2)
                m_link.SetUseDevice(0);
            return Round::Continue;
        }
        if (r.Is(kFB, kCashIcGroup, 0x09)) {
            const std::string_view d(r.data);
            // Data starting with "ERR" ends the step with result 0.
            if (startsWith(d, "ERR")) {
                log("RcvData   ", {"Req ERR    ", d});
                reply = ReplyText("01", "CASHIC CARD ERR !");
                return Round::Done;
            }
            tx.S[InputType] = "A";
            // Input data amounts to characters 50-181, Installment puts characters 20-49 before
            // 17-19, and SignYn gets characters 1-16.
            tx.S[InputData] = part(d, 50, 113) + part(d, 114, 177) + part(d, 178, 181);
            tx.S[Installment] = part(d, 20, 49) + part(d, 17, 19);
            tx.S[SignYn] = part(d, 1, 16);
            value = 1;
            return Round::Done;
        }
        return Round::Continue;
    });
    log("FGetWait.Destroy   ", {});
    // Back to 0 whatever the round left, also after a cancel in the middle of a relay.
    m_link.SetUseDevice(0);
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    return result;
}

int TGETDM::WaitInCardTIT(transaction::Transaction& tx, const InputSettings& s, std::string& reply)
{
    // The reader is told to wait for a card; the step is done on its success reply and writes
    // nothing to `tx`.
    send(kFB, kReaderGroup, {}, kTitCardIn);
    m_window = s.DISP_YN == "Y";
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (m_window)
        m_customer.ShowWait({}, cp("카드를 삽입해 주세요"), {}, {});
    const int result = run(tx, s, reply, [&](const StoredReply& r, int& value) {
        if (r.Is(kFB, kReaderGroup, kTitCardIn) && r.rcd == 0) {
            value = 1;
            return Round::Done;
        }
        return Round::Continue;
    });
    m_customer.SetHandlers({});
    if (m_window)
        m_customer.Close();
    return result;
}

int TGETDM::SndRcvCmd(transaction::Transaction& tx, const InputSettings& s, int cmd, int gcd, bool window,
                      std::string& error, std::string& hexData, std::string& data,
                      const std::string& windowTexts, int seconds, std::string_view sendData, int jcd,
                      bool matchCodes)
{
    send(cmd, gcd, sendData, jcd);
    seconds = std::max(0, seconds); // -1 and -2 are not seconds
    // The seconds become the counter and the time-out, so a count-down runs only above 0; with 0
    // the step waits up to InputMaxWaitSec without one.
    tx.Counter = seconds;
    tx.InputTimeoutSec = seconds;
    tx.Req[12] = std::to_string(seconds);
    m_window = window;
    m_customer.SetHandlers(cancelOnly(tx, m_waiter));
    if (window) {
        std::string rest = windowTexts;
        // Without "|" the whole text is the title and the message is empty.
        const size_t bar = rest.find('|');
        m_customer.ShowWait(rest.substr(0, bar),
                            bar == std::string::npos ? std::string() : rest.substr(bar + 1), {}, {});
    }
    // A local reply, used only to tell a cancel from a time-out.
    std::string reply;
    int result = run(tx, s, reply, [&](const StoredReply& r, int& value) {
        // Without matchCodes the first non-empty stored reply of any kind ends the wait; the data
        // come from the link's received data, not from the stored reply.
        const bool counts = matchCodes ? r.Is(cmd, gcd, jcd) : r.cmd != 0;
        if (!counts)
            return Round::Continue;
        data = m_link.RcvData();
        hexData = m_link.RcvHexData();
        // The result is the data's length, so an empty reply gives 0.
        value = static_cast<int>(data.size());
        return Round::Done;
    });
    // Maps run's cancel and time-out replies to -1 and -2 with the matching error text.
    if (reply == kUserCancel) {
        error = "User Cancel !";
        result = -1;
    } else if (reply == kTimeOut) {
        error = "Time Out !";
        result = -2;
    }
    m_customer.SetHandlers({});
    if (window) {
        m_customer.Close();
        log("SndRcvCmd      ", {"TGETDM         ", "4"});
    }
    return result;
}

// ---------------------------------------------------------------------------
// Signature

int TGETDM::GetSign(transaction::Transaction& tx, const InputSettings& s, const std::string& screenCode,
                    const std::string& message, const std::string& outKind, std::string& reply)
{
    using namespace transaction::send;
    reply = std::string(kUserCancel);
    post(1003, "전자서명 입력");
    // SignYn stays "N" with no data until a signature arrives, so a cancel leaves the transaction
    // unsigned.
    tx.S[SignYn] = "N";
    common::WipeString(tx.S[SignData]);
    const bool onScreen = s.DSC_YN == "D";
    // The amount goes to the pad request as an integer and to the window as text.
    const int amount = common::StrToIntTrim(tx.S[Amount], 0);
    const std::string amountText = AmountText(tx.S[Amount]);
    const bool noSignButton = tx.Option(4) == 'Y';

    bool noSign = false;
    CustomerSide::Handlers h = cancelOnly(tx, m_waiter);
    // noSign lives on this stack frame, which is safe only because every exit below clears the
    // handlers.
    h.noSign = [this, &noSign] {
        noSign = true;
        poke();
    };
    // A resign asks the pad again (only when signing on the pad), restarts the counter unless it
    // is already -1 or -2, and pokes the round.
    h.resign = [this, &tx, &screenCode, &message, amount, onScreen] {
        if (!onScreen) {
            std::string error;
            m_link.ReqSignA(2, tx.S[Tid], error, message, screenCode, amount);
        }
        if (tx.Counter >= 0)
            tx.Counter = tx.InputTimeoutSec;
        poke();
    };
    m_customer.SetHandlers(std::move(h));

    m_window = false;
    if (onScreen) {
        // When the side cannot show an on-screen signature, the step fails at once.
        m_window = m_customer.ShowSign(amountText, true, noSignButton);
        if (!m_window) {
            m_customer.SetHandlers({});
            reply = std::string(kScreenSignNotAvailable);
            return 0;
        }
    } else {
        std::string error;
        if (m_link.ReqSignA(2, tx.S[Tid], error, message, screenCode, amount) != 0) {
            // The pad did not take the request: no signature can come.
            m_customer.SetHandlers({});
            reply = ReplyText("01", common::Trim(error).empty() ? std::string("Sign Pad Error !") : error);
            m_link.Reset();
            return 0;
        }
        // With the pad, the window is shown only when DISP_YN is "Y".
        if (s.DISP_YN == "Y")
            m_window = m_customer.ShowSign(amountText, false, noSignButton);
    }

    std::string finished;
    const int result = run(
        tx, s, finished,
        [&](const StoredReply&, int& value) {
            if (m_link.SignLen() > 0) {
                post(1005, "전자서명 입력 완료");
                tx.S[SignYn] = "Y";
                tx.S[SignData] = m_link.Sign();
                // With 72 characters or more, characters 8-71 (64 hex digits) go through
                // HexToBytes into SignKey.
                if (tx.S[SignData].size() >= 72)
                    tx.SignKey = common::HexToBytes(std::string_view(tx.S[SignData]).substr(7, 64));
                reply = ReplyText("00", outKind == "BMP" ? m_link.Bmp() : tx.S[SignData]);
                value = 1;
                return Round::Done;
            }
            if (noSign) {
                // The POS allowed no signature (option flag 4) and the customer chose it.
                reply = ReplyText("00", "");
                value = 1;
                return Round::Done;
            }
            return Round::Continue;
        },
        1004, "전자서명 입력 사용자취소", "전자서명 입력 타임아웃");
    // On cancel or time-out the reply becomes run's cancel or time-out text.
    if (result != 1)
        reply = finished;
    m_customer.SetHandlers({});
    m_link.Reset();
    if (m_window) {
        m_customer.Close();
        send(0xF6, 0, {}, 0); // the pad back to idle, as closing the window does
    }
    return result;
}

} // namespace input
