#pragma once
// The reply to a transaction that reached the VAN: "({'SUC':'00'" followed by
// RQ01..RQ17 (what was asked) and RS01..RS34 (what the VAN answered), built
// from the request slots and the approval record. SUC is "00" also for a
// refusal: the POS reads the VAN's answer from RS04 and RS17.

#include <array>
#include <string>

namespace intake {

struct ApprovalState
{
    const std::array<std::string, 37>& req; // request slots 1..36
    const std::array<std::string, 51>& S;   // send fields S01..S50
    std::array<std::string, 51>& R;         // response fields; R26 loses its dashes
    std::string businessNumber;             // BUSID of the VAN row used
    std::string cardTag;                    // the card-data tag kept by card acquisition
    std::string receiveType;                // setting RECEIVE_TYPE ("OrvantisR", "Orvantis2")
    std::string& cardData; // card data kept by card acquisition; masked in place for "Orvantis2"
};

// The masked card number RQ04 (see the reply variants of RECEIVE_TYPE).
std::string MaskedCardNumber(ApprovalState& state);
std::string BuildApprovalReply(ApprovalState& state);

} // namespace intake
