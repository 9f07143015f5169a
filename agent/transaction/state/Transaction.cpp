/*
 * Implements the transaction's wipe and request-field accessors, the printable names of send and
 * response fields, and the cancel token. The field names come from the header's X-macro lists, so
 * adding a field there also adds its name here. Cancel raises the atomic flag, copies the
 * registered wake-ups under the lock and runs them after releasing it. Because of that, a wake-up
 * may Subscribe or Unsubscribe without deadlock. Subscribe runs a new wake-up at once when the
 * flag is already up.
 */
#include "transaction/Transaction.h"

#include "common/wipe.h"

#include <algorithm>

namespace transaction {

namespace {
template <size_t N> void wipeAll(std::array<std::string, N>& a)
{
    for (auto& s : a)
        common::WipeString(s);
}
} // namespace

std::string SendFieldName(int n)
{
    // Builds the label from the last two decimal digits: n = 7 gives "S07", and n = 123 gives
    // "S23" because n / 10 % 10 keeps only the tens digit.
    char num[4] = {'S', static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10), 0};
    switch (n) {
#define ORVANTIS_X(k, name, what)                                                                            \
    case k:                                                                                                  \
        return std::string(num) + " (" #name ")";
        // Expands to one case per listed field, for example 12 returning "S12 (Amount)"; any
        // number not listed falls to default and returns only the label.
        ORVANTIS_SEND_FIELDS(ORVANTIS_X)
#undef ORVANTIS_X
    default:
        return num;
    }
}

std::string ResponseFieldName(int n)
{
    char num[4] = {'R', static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10), 0};
    switch (n) {
#define ORVANTIS_X(k, name, what)                                                                            \
    case k:                                                                                                  \
        return std::string(num) + " (" #name ")";
        ORVANTIS_RESPONSE_FIELDS(ORVANTIS_X)
#undef ORVANTIS_X
    default:
        return num;
    }
}

void CancelToken::Cancel()
{
    // The flag goes up before the wake-ups are collected, so a waiter subscribing from now on
    // finds it raised in Subscribe.
    m_cancelled = true;
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(m_lock);
        // Copies are made under the lock and called outside it, since a wake-up that calls
        // Unsubscribe takes the same lock.
        for (auto& [id, f] : m_wakes)
            wakes.push_back(f);
    }
    for (auto& f : wakes)
        f();
}

int CancelToken::Subscribe(std::function<void()> wake)
{
    int id;
    {
        std::lock_guard lock(m_lock);
        id = m_next++;
        m_wakes.emplace_back(id, wake);
    }
    // Checked after registering, so a waiter cannot miss a cancel that was already raised.
    if (m_cancelled)
        wake();
    return id;
}

void CancelToken::Unsubscribe(int id)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_wakes.begin(); it != m_wakes.end(); ++it)
        if (it->first == id) {
            // Ids come from an increasing counter, so at most one entry matches; an unknown id
            // changes nothing.
            m_wakes.erase(it);
            return;
        }
}

Transaction::Transaction() = default;

Transaction::~Transaction()
{
    Wipe();
}

void Transaction::Wipe()
{
    wipeAll(Req);
    // Send fields: blanks over the characters first, then the wipe pattern.
    for (auto& s : S)
        std::fill(s.begin(), s.end(), ' ');
    wipeAll(S);
    wipeAll(R);
    for (std::string* s : {&Code, &ApprovalReq, &RawAnswer, &CvmKind, &CardBin, &CardData, &EmvKind, &CardTag,
                           &CardKindCode, &CardEntryCode, &SignKey, &RowStatus})
        common::WipeString(*s);
    PlanNo = 0;
    Steps.fill(0);
    VanIdx = 0;
    SignReq = true;
    InputTimeoutSec = 0;
    PosWindow = 0;
    Counter = 0;
}

const std::string& Transaction::Field(int n) const
{
    static const std::string empty;
    // Index 0 and anything above 36 return a shared static empty string, so the returned reference
    // stays valid.
    return n >= 1 && n <= 36 ? Req[static_cast<size_t>(n)] : empty;
}

char Transaction::Option(int pos) const
{
    const std::string& f = Req[10];
    // With Req[10] = "NNY", Option(3) returns 'Y', while Option(4) and Option(0) return a blank.
    return pos >= 1 && static_cast<size_t>(pos) <= f.size() ? f[static_cast<size_t>(pos) - 1] : ' ';
}

} // namespace transaction
