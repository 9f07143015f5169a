/*
 * Builds the approval reply string for a transaction, along with the masked card number it
 * carries. BuildApprovalReply normalises R[26] and then fills a fixed table of RQ and RS keys from
 * the transaction's S, R and Req fields and the settings. The RQ04 entry calls MaskedCardNumber,
 * which on one path wipes st.CardData and replaces it with the masked text.
 */
#include "intake/ApprovalReply.h"

#include "common/text.h"
#include "common/wipe.h"

namespace intake {

namespace {

// The first 6 characters, then one "*" for each further character.
std::string firstSixThenStars(const std::string& text)
{
    // Text of six characters or fewer comes back unmasked; "123456789" gives "123456***".
    if (text.size() <= 6)
        return text;
    return text.substr(0, 6) + std::string(text.size() - 6, '*');
}

// Characters from..from+count-1 (counted from 1), trimmed.
std::string slice(const std::string& text, size_t from, size_t count)
{
    // A start past the end yields empty, and substr clamps the count: for a 50-character text,
    // slice(text, 41, 40) gives characters 41 to 50, trimmed.
    if (from - 1 >= text.size())
        return {};
    return common::Trim(std::string_view(text).substr(from - 1, count));
}

void zeroFrom(std::string& text, size_t from, size_t to) // positions from..to-1, counted from 1
{
    // The loop stops at the text's end, so positions past it are ignored rather than appended.
    for (size_t i = from; i < to && i <= text.size(); ++i)
        text[i - 1] = '0';
}

} // namespace

std::string MaskedCardNumber(transaction::Transaction& st, const std::string& receiveType)
{
    const bool online = st.S[1] == "OL";
    if (online)
        return firstSixThenStars(common::RemoveChar(st.R[35], '-'));
    const std::string& r26 = st.R[26];
    if (receiveType != "Orvantis2")
        return firstSixThenStars(r26);
    if (!st.Req[1].empty() && st.Req[1][0] == 'B')
        return r26; // a cash-receipt number is shown as entered
    std::string card = st.CardData;
    if (card.size() > 16) {
        card = common::Trim(card);
        const size_t eq = card.find('=');
        // With '=' at 0-based index eq (at least 7), every character from position 7 up to the '='
        // and the four after it become '0'; "1234567890123456=2512..." becomes
        // "1234560000000000=0000...".
        if (eq != std::string::npos && eq + 1 > 7) {
            zeroFrom(card, 7, eq + 1);
            zeroFrom(card, eq + 2, eq + 6);
        } else {
            // With no '=' past the sixth character, everything after the first six becomes '0'.
            zeroFrom(card, 7, card.size() + 1);
        }
    } else {
        zeroFrom(card, 7, card.size() + 1);
        card = common::Trim(card);
    }
    // The unmasked data is wiped and replaced, so later readers of st.CardData see only the masked
    // text.
    common::WipeString(st.CardData);
    st.CardData = card;
    return card;
}

std::string BuildApprovalReply(transaction::Transaction& st, const ReplySettings& settings)
{
    // Dashes leave R[26] in place before the table is built, because MaskedCardNumber reads R[26]
    // on the offline path.
    st.R[26] = common::RemoveChar(st.R[26], '-');
    const bool online = st.S[1] == "OL";
    const std::string& code = st.Req[1];
    // Codes M1 to M4 on the online path take RQ03 from S[20] instead of S[8].
    const bool pointOnline = online && (code == "M1" || code == "M2" || code == "M3" || code == "M4");
    std::string rs33;
    if (online) {
        // Each of the nine fields is followed by '#', so the online RS33 ends in '#'.
        for (int n : {23, 24, 25, 26, 27, 28, 30, 31, 32})
            rs33 += st.R[n] + "#";
    } else {
        rs33 = st.R[30];
    }
    const std::pair<const char*, std::string> pairs[] = {
        {"RQ01", code},
        {"RQ02", st.S[5]},
        {"RQ03", pointOnline ? st.S[20] : st.S[8]},
        {"RQ04", MaskedCardNumber(st, settings.receiveType)},
        {"RQ05", "****"},
        {"RQ06", st.Req[4]},
        {"RQ07", st.S[12]},
        {"RQ08", st.S[13]},
        {"RQ09", ""},
        {"RQ10", st.S[14]},
        {"RQ11", st.S[15]},
        {"RQ12", st.S[17]},
        {"RQ13", st.S[18]},
        {"RQ14", st.Req[8]},
        {"RQ15", st.Req[9]},
        {"RQ16", st.S[4]},
        {"RQ17", st.Req[26]},
        {"RS01", st.R[2]},
        {"RS02", st.R[3]},
        {"RS03", st.R[4]},
        {"RS04", st.R[7]},
        {"RS05", st.R[8]},
        {"RS06", st.R[9]},
        {"RS07", st.R[10]},
        {"RS08", online ? st.R[33] : st.R[23]},
        {"RS09", st.R[12]},
        {"RS10", st.R[14]},
        {"RS11", st.R[15]},
        {"RS12", st.R[16]},
        {"RS13", st.R[17]},
        {"RS14", st.R[18]},
        {"RS15", st.R[19]},
        {"RS16", st.R[20]},
        {"RS17", st.R[22]},
        {"RS18", online ? st.R[34] : st.R[25]},
        {"RS19", settings.businessNumber},
        {"RS20", st.CardTag},
        {"RS21", st.R[13]},
        {"RS22", slice(st.R[28], 1, 40)},
        {"RS23", slice(st.R[28], 41, 40)},
        {"RS24", slice(st.R[28], 81, 40)},
        {"RS25", slice(st.R[29], 1, 40)},
        {"RS26", slice(st.R[29], 41, 40)},
        {"RS27", slice(st.R[29], 81, 40)},
        {"RS28", slice(st.R[29], 121, 40)},
        {"RS29", st.R[21]},
        {"RS30", st.R[11]},
        {"RS31", st.S[6]},
        {"RS32", st.S[7].substr(0, 1)},
        {"RS33", rs33},
        {"RS34", online ? st.R[29] : st.R[24]},
    };
    // The result looks like ({'SUC':'00','RQ01':'...',...}), with keys in table order and every
    // value passed through EscapeReplyValue.
    std::string out = "({'SUC':'00'";
    for (const auto& [key, value] : pairs) {
        out += ",'";
        out += key;
        out += "':'";
        out += common::EscapeReplyValue(value);
        out += "'";
    }
    out += "})";
    return out;
}

} // namespace intake
