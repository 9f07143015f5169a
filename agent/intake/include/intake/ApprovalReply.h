#pragma once
// The reply to a transaction that reached the VAN: "({'SUC':'00'" followed by
// RQ01..RQ17 (what was asked) and RS01..RS34 (what the VAN answered), built
// from the transaction's request slots and approval record. SUC is "00" also
// for a refusal: the POS reads the VAN's answer from RS04 and RS17.

#include <string>

#include "transaction/Transaction.h"

namespace intake {

// What the reply needs from outside the transaction.
struct ReplySettings
{
    std::string businessNumber;            // BUSID of the transaction's VAN row
    std::string receiveType = "OrvantisR"; // setting RECEIVE_TYPE ("OrvantisR", "Orvantis2")
};

// The masked card number RQ04 (see the reply variants of RECEIVE_TYPE). With
// "Orvantis2" the card data kept by card acquisition (tx.CardData) is masked
// in place.
std::string MaskedCardNumber(transaction::Transaction& tx, const std::string& receiveType);
// R26 loses its dashes in the transaction as well; RS20 is tx.CardTag.
std::string BuildApprovalReply(transaction::Transaction& tx, const ReplySettings& settings);

} // namespace intake
