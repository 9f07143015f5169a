#pragma once
// The receipt printed after an approval, the copy kept for reprints
// (DATA/LastPrt.txt) and the signature image of a reprint with signature.
// Texts are CP949 byte strings with embedded ESC/POS commands; widths count
// bytes, as the printer's 42 columns do (a Korean character takes two).

#include "config/TGV.h"
#include "transaction/Transaction.h"

#include <array>
#include <string>
#include <string_view>

namespace print {

class TPRTDM;

// What the receipt shows: the approval record and the merchant's data.
struct ReceiptData
{
    std::array<std::string, 51> S; // S01..S50 ([0] unused)
    std::array<std::string, 51> R; // R01..R50 ([0] unused)
    config::VanRow shop;           // the selected VAN row (name, business number, owner, phone, address)
    std::string firstTid;          // TID of VAN row 1
    // The transaction's approval record, its VAN row (tx.VanIdx) and row 1's TID.
    static ReceiptData From(const transaction::Transaction& tx, const config::TGV& gv);
};

// Mode 1: the printed receipt; mode 2: the stored copy. Both show the card
// number masked from its 8th character on; mode 2 pads it to 20 columns.
std::string BuildReceiptText(const ReceiptData& data, int mode);
// The job: the text for the member, a cut, the text for the card company, a cut.
std::string MakeReceiptJob(const std::string& text);

// The receipt title of a transaction code (CP949), without centring.
std::string ReceiptTitle(const ReceiptData& data);
// "1,234,567" (a leading "-" for negative numbers).
std::string GroupThousands(int64_t value);
// R26 as printed: four groups of four joined by "-" when it has no "-".
std::string CardNumberGroups(std::string_view cardNo);
// Every character after the 7th that is not "-" becomes "*".
std::string MaskCardNumber(std::string_view cardNo);

// After an approval: queue the receipt and replace DATA/LastPrt.txt with the
// stored copy. 0 when queued.
int PrintReceipt(const transaction::Transaction& tx, const config::TGV& gv, TPRTDM& printer);
// The "PR" request: queue DATA/LastPrt.txt as it is (an empty job when missing).
int Reprint(const config::TGV& gv, TPRTDM& printer);

// The 64-row raster image of a signature: the header 1D 76 30 33 10 00 40 00
// and 1024 bytes from the hexadecimal pairs that begin at positions 2, 4, ...
// 2048 (counted from 1) of the raster text; a missing or bad pair gives 0.
std::string SignatureImage(std::string_view rasterHex);
// Puts the image where the text says "(SIGN)", or appends it and two line ends.
std::string InsertSignature(const std::string& text, const std::string& image);

} // namespace print
