/*
 * Builds the receipt text from a transaction's S and R fields and the merchant's VAN row, wraps it
 * in a two-copy print job and hands that job to the TPRTDM queue. PrintReceipt also writes a
 * second rendering (mode 2) to the last-print file, which Reprint later queues unchanged. All text
 * is assembled as CP949 bytes: every Korean literal passes through K, and every width is a byte
 * count. SignatureImage turns a hexadecimal raster into a printer image, and InsertSignature
 * places that image into a receipt text.
 */
#include "print/Receipt.h"

#include "print/TPRTDM.h"

#include "common/files.h"
#include "common/text.h"
#include "platform/cp949.h"

#include <vector>

namespace print {

namespace {

// Source literals are UTF-8; the receipt is CP949.
std::string K(std::string_view utf8)
{
    return platform::utf8ToCp949(utf8);
}

const std::string kEscBig = "\x1b!\x20";   // double width
const std::string kEscSmall = "\x1b!\x02"; // normal
const std::string kCrLf = "\r\n";

// Positions count from 1, so sub("261213", 3, 2) gives "12". Position 0 or a position past the end
// gives an empty string, and substr clips a length that runs past the end.
std::string sub(std::string_view text, size_t from1, size_t length = std::string_view::npos)
{
    if (from1 == 0 || from1 > text.size())
        return {};
    return std::string(text.substr(from1 - 1, length));
}

// Accepts an optional sign followed only by digits after trimming. Empty text, a bare sign, any
// other character or more than 18 characters yields 0, so the digit loop always stays inside
// int64_t.
int64_t number(std::string_view text)
{
    const std::string t = common::Trim(text);
    if (t.empty() || t.size() > 18)
        return 0;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size())
        return 0;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return 0;
        v = v * 10 + (t[i] - '0');
    }
    return t[0] == '-' ? -v : v;
}

// The second character of the code decides: "D2" and "D4" are cancellations, while "D1" and "I1"
// are not.
bool isCancellation(std::string_view s02)
{
    return s02.size() >= 2 && std::string_view("246BD").find(s02[1]) != std::string_view::npos;
}

std::string pointKind(std::string_view s08)
{
    // Digit and letter forms map to the same kind, and any other S08 gives an empty kind inside
    // the title brackets.
    const char c = s08.empty() ? ' ' : s08[0];
    switch (c) {
    case '1':
    case 'W':
        return K("포인트(현금)");
    case '2':
    case 'C':
        return K("포인트(신용)");
    case '3':
    case 'D':
        return K("포인트(직불)");
    case '4':
    case 'I':
        return K("포인트( IC )");
    default:
        return {};
    }
}

// "1234567890" -> "123-45-67890"; a number that already has dashes stays.
std::string businessNumber(std::string_view busid)
{
    // "1234567890" becomes "123" + "-45" + "-67890". A shorter number gets only as many groups as
    // it has characters.
    if (busid.empty() || busid.find('-') != std::string_view::npos)
        return std::string(busid);
    std::string out = sub(busid, 1, 3);
    if (busid.size() > 3)
        out += "-" + sub(busid, 4, 2);
    if (busid.size() > 5)
        out += "-" + sub(busid, 6);
    return out;
}

std::string amountText(int64_t value, bool cancellation)
{
    return (cancellation ? "-" : "") + GroupThousands(value) + K("원");
}

// Trimmed 40-character slices 1-40, 41-80, 81-120, the empty ones left out.
void addSlices(std::vector<std::string>& lines, std::string_view text)
{
    // The slices start at 1, 41 and 81, so bytes beyond the 120th never print.
    for (size_t from = 1; from <= 81; from += 40) {
        const std::string slice = common::Trim(sub(text, from, 40));
        if (!slice.empty())
            lines.push_back(slice);
    }
}

} // namespace

ReceiptData ReceiptData::From(const transaction::Transaction& tx, const config::TGV& gv)
{
    ReceiptData d;
    d.S = tx.S;
    d.R = tx.R;
    // The shop lines come from the transaction's own VAN row, but the terminal number printed is
    // always row 1's TID.
    d.shop = gv.ShopRowCopy(tx.VanIdx);
    d.firstTid = gv.ShopRowCopy(1).TID;
    return d;
}

std::string GroupThousands(int64_t value)
{
    const bool negative = value < 0;
    // Negating value + 1 before adding 1 back in unsigned arithmetic keeps the most negative
    // int64_t in range.
    uint64_t v = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    std::string digits = std::to_string(v);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the count of digits left is a multiple of 3. For
        // 1234567 that happens at i=1 (6 left) and i=4 (3 left), giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string CardNumberGroups(std::string_view cardNo)
{
    // "9410001234567890" becomes "9410-0012-3456-7890". Groups start at positions 5, 9 and 13, and
    // the last group takes everything left, so a 19-digit number ends with a 7-digit group.
    if (cardNo.empty() || cardNo.find('-') != std::string_view::npos)
        return std::string(cardNo);
    std::string out = sub(cardNo, 1, 4);
    for (size_t from = 5; from <= 13 && from <= cardNo.size(); from += 4)
        out += "-" + sub(cardNo, from, from == 13 ? std::string_view::npos : 4);
    return out;
}

std::string MaskCardNumber(std::string_view cardNo)
{
    std::string out(cardNo);
    // Index 7 is the 8th character, so "9410-0012-3456-7890" becomes "9410-00**-****-****", with
    // its dashes kept.
    for (size_t i = 7; i < out.size(); ++i)
        if (out[i] != '-')
            out[i] = '*';
    return out;
}

std::string ReceiptTitle(const ReceiptData& d)
{
    const std::string& s02 = d.S[2];
    const std::string s04 = common::Trim(d.S[4]);
    const std::string s08 = common::Trim(d.S[8]);
    const bool unionPay = s04 == "CU";
    // The chip form of a credit code ("I1") has the title of the code it came from.
    std::string code = s02;
    // Only the title uses the mapped code. Later the entry mark still reads the original "I" from
    // s02.
    if (code.size() == 2 && code[0] == 'I')
        code[0] = 'D';
    if (code == "D1")
        return K(unionPay ? "[은 련  구 매]" : "[신 용  구 매]");
    if (code == "D2")
        return K("[신 용  취 소]");
    if (code == "D4")
        return K(unionPay ? "[은련반품환불]" : "[신용반품환불]");
    if (code == "B1") {
        // A B1 whose S09 equals this fixed value gets its own title. Otherwise S13 "01" picks the
        // business title over the consumer one.
        if (common::Trim(d.S[9]) == "0100001234")
            return K("[자진(자동)발급]");
        return K(common::Trim(d.S[13]) == "01" ? "[사업자지출증빙]" : "[소비자소득공제]");
    }
    if (code == "B2")
        return K(common::Trim(d.S[13]) == "01" ? "[사업자영수증취소]" : "[개인영수증취소]");
    if (code == "M1")
        return "[" + pointKind(s08) + K(" 적 립]");
    if (code == "M2")
        return "[" + pointKind(s08) + K("적립취소]");
    if (code == "M5")
        return "[" + pointKind(s08) + K(" 승인]");
    if (code == "M6")
        return "[" + pointKind(s08) + K(" 취소]");
    static const std::pair<const char*, const char*> fixed[] = {
        {"C1", "[수 표  조 회]"},       {"M3", "[포인트 사용 거래]"},    {"M4", "[포인트 사용 취소]"},
        {"M8", "[포인트  조  회]"},     {"J1", "[현 금 I C 구매]"},      {"J4", "[현 금 I C 환불]"},
        {"J9", "[현 금 I C 잔액조회]"}, {"P1", "삼성 페이백신용 구 매"}, {"P4", "삼성 페이백 신용 취소"},
        {"S1", "선불 구매사용"},        {"S2", "선불 구매사용취소"},     {"S7", "선불 잔액 환불"},
        {"SA", "선불 충전-현금 구매"},  {"SB", "선불 충전-현금 취소"},   {"SC", "선불 충전-신용 구매"},
        {"SD", "선불 충전-신용 취소"},
    };
    for (const auto& [c, title] : fixed)
        if (code == c)
            return K(title);
    return {};
}

std::string BuildReceiptText(const ReceiptData& d, int mode)
{
    const auto& S = d.S;
    const auto& R = d.R;
    const std::string& s02 = S[2];
    const bool cancellation = isCancellation(s02);
    std::vector<std::string> lines;

    // Title, centred for double width: every byte takes two of the 42 columns.
    const std::string title = ReceiptTitle(d);
    // Every byte counts twice at double width. A 10-byte title gives (42 - 20) / 2 = 11 blanks,
    // and a title over 21 bytes gives no blanks at all.
    const int blanks = (42 - 2 * static_cast<int>(title.size())) / 2;
    const std::string titleLine =
        common::RepeatChar(blanks > 0 ? blanks : 0, ' ') + kEscBig + title + kEscSmall;
    lines.push_back(titleLine);
    // ESC a 0 is the ESC/POS left-justification command, and the NUL byte is its argument.
    lines.push_back("\x1b"
                    "a" +
                    std::string(1, '\0'));
    lines.push_back(K("가맹점명: ") + d.shop.NAME);
    lines.push_back(K("사업  No: ") + common::PadRight(businessNumber(d.shop.BUSID), 13, ' ') +
                    K("대표자명:") + d.shop.OWNER);
    lines.push_back(K("전화번호: ") + common::PadRight(d.shop.TELNO, 14, ' ') + K("단말 No:") + d.firstTid);
    lines.push_back(K("주    소: ") + d.shop.ADDR);
    const std::string rule = common::RepeatChar(42, '-');
    lines.push_back(rule);
    lines.push_back(titleLine);
    lines.push_back(K("카드  종류 : ") + R[16]);
    // Codes beginning with "B" print R26 as an identifier, unchanged. Every other code prints the
    // grouped, masked card number.
    if (s02.empty() || s02[0] != 'B') {
        // S11 below 2 prints as lump sum. That includes "0", "1" and any value number rejects.
        const bool lumpSum = number(S[11]) < 2;
        lines.push_back(K("가맹  번호 : ") + common::PadRight(R[17], 21, ' ') + "(" +
                        (lumpSum ? K("일시불)") : S[11] + K(" 개월)")));
        // The customer's card number never prints in full: the printed receipt
        // masks it as the stored copy does.
        const std::string masked = MaskCardNumber(CardNumberGroups(R[26]));
        // The stored copy pads the masked number to 20 columns, so its "  ****" suffix lines up.
        if (mode == 2)
            lines.push_back(K("카드  번호 : ") + common::PadRight(masked, 20, ' ') + "  ****");
        else
            lines.push_back(K("카드  번호 : ") + masked + "  ****");
    } else {
        lines.push_back(K("식별  번호 : ") + R[26]);
    }
    const std::string& r10 = R[10];
    lines.push_back(K("거래  일시 : 20") + sub(r10, 1, 2) + "/" + sub(r10, 3, 2) + "/" + sub(r10, 5, 2) +
                    " " + sub(r10, 7, 2) + ":" + sub(r10, 9, 2) + ":" + sub(r10, 11, 2));
    lines.push_back(rule);
    // The sale amount is the total minus VAT and service. For example, S12 11000, S18 1000 and S17
    // 0 print 10,000 for the sale, 1,000 for VAT and 11,000 as the total, each with a leading "-"
    // on cancellations.
    const int64_t total = number(S[12]);
    const int64_t vat = number(S[18]);
    const int64_t service = number(S[17]);
    lines.push_back(K("거래  금액 : ") +
                    common::PadLeft(amountText(total - vat - service, cancellation), 28, ' '));
    lines.push_back(K("부  가  세 : ") + common::PadLeft(amountText(vat, cancellation), 28, ' '));
    lines.push_back(K("합      계 : ") + kEscBig + common::PadLeft(amountText(total, cancellation), 14, ' '));
    lines.push_back(kEscSmall + rule);
    // R12 "00000042" prints as "0000 0042" in double width.
    lines.push_back(K("승인  번호 : ") + kEscBig + sub(R[12], 1, 4) + " " + sub(R[12], 5) + kEscSmall);
    const std::string s08 = common::Trim(S[8]);
    std::string entry = (s08 == "A" || s08 == "Q") ? "S" : (!s02.empty() && s02[0] == 'I') ? "I" : "K";
    entry += common::Trim(S[19]) == "Y" ? "C" : "M";
    lines.push_back(K("전표  번호 : ") + common::PadRight(R[3], 1, ' ') + "-" +
                    common::PadRight(R[4], 4, ' ') + "    [" + common::PadRight(entry, 2, ' ') + "]" +
                    common::PadLeft(sub(R[22], 1, 14), 15, ' '));
    lines.push_back(K("매  입  사 : ") + R[18]);
    lines.push_back("");
    // The first 14 bytes of R22 end the slip-number line. The bytes from the 15th on print on one
    // or two lines of their own.
    if (!R[22].empty()) {
        lines.push_back(sub(R[22], 15, 42));
        if (R[22].size() > 56)
            lines.push_back(sub(R[22], 56));
    }
    if (!R[28].empty()) {
        lines.push_back("");
        addSlices(lines, R[28]);
    }
    if (!R[29].empty()) {
        lines.push_back("");
        addSlices(lines, R[29]);
    }
    lines.push_back("");

    // Lines are joined by CR LF with none added after the last line. The empty line pushed last
    // therefore makes the text end with a CR LF.
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            text += kCrLf;
        text += lines[i];
    }
    return text;
}

// The job holds the text twice. The first copy carries the member label, eight line ends and ESC
// i. The second carries the card-company label, seven line ends and ESC i. Each copy is therefore
// fed and cut separately.
std::string MakeReceiptJob(const std::string& text)
{
    std::string job = text;
    job += std::string(15, ' ') + kEscBig + K("[회원용]") + kEscSmall;
    for (int i = 0; i < 8; ++i)
        job += kCrLf;
    job += "\x1bi" + kCrLf;
    job += text;
    job += std::string(8, ' ') + kEscBig + K("[은행/카드사용]") + kEscSmall;
    for (int i = 0; i < 7; ++i)
        job += kCrLf;
    job += "\x1bi" + kCrLf;
    return job;
}

int PrintReceipt(const transaction::Transaction& tx, const config::TGV& gv, TPRTDM& printer)
{
    // The printed and stored copies differ only in mode. The stored copy is written even when
    // queueing fails, and the result returned is the queue's.
    const ReceiptData data = ReceiptData::From(tx, gv);
    const int result = printer.PrtPush(MakeReceiptJob(BuildReceiptText(data, 1)));
    common::WriteTextFile(MakeReceiptJob(BuildReceiptText(data, 2)), gv.LastPrtFile, "N");
    return result;
}

int Reprint(const config::TGV& gv, TPRTDM& printer)
{
    // The stored copy is already a complete two-copy job, so it is queued without being rebuilt.
    return printer.PrtPush(common::ReadTextFile(gv.LastPrtFile));
}

std::string SignatureImage(std::string_view rasterHex)
{
    // This is the ESC/POS raster command GS v 0, with a width of 16 bytes (10 00) and a height of
    // 64 rows (40 00). That is why 16 × 64 = 1024 data bytes follow.
    static const char kHeader[] = {0x1D, 0x76, 0x30, 0x33, 0x10, 0x00, 0x40, 0x00};
    std::string image(kHeader, sizeof kHeader);
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < 1024; ++i) {
        // Pair i reads indexes 1+2i and 2+2i, so i=1023 reads indexes 2047 and 2048. The last pair
        // therefore needs a text of at least 2049 characters.
        const size_t at = 1 + 2 * i; // the pair that begins at position 2 + 2i (from 1)
        int value = 0;
        if (at + 1 < rasterHex.size()) {
            const int hi = nibble(rasterHex[at]);
            const int lo = nibble(rasterHex[at + 1]);
            if (hi >= 0 && lo >= 0)
                value = hi * 16 + lo;
        }
        // A missing or bad pair still adds a zero byte, so the image is always 8 + 1024 = 1032
        // bytes.
        image += static_cast<char>(value);
    }
    return image;
}

std::string InsertSignature(const std::string& text, const std::string& image)
{
    // Only the first "(SIGN)" is replaced, and its 6 bytes give way to the image.
    const size_t at = text.find("(SIGN)");
    if (at == std::string::npos)
        return text + image + kCrLf + kCrLf;
    std::string out = text;
    out.replace(at, 6, image);
    return out;
}

} // namespace print
