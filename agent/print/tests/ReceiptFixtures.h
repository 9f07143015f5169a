/*
 * Gives four receipt cases, each pairing a ReceiptData with the lines the receipt must produce.
 * Data fields are converted to CP949 through cp, while the expected lines stay in UTF-8 with the
 * printer command bytes written inline. baseData fills the fields the cases share, and each case
 * copies it and overrides a few S and R entries. Expected lines are built from header, the vector
 * operator+ and the shared tail. printed strips the command sequences so that only visible text is
 * compared.
 */
#pragma once
// Receipts with the lines they must print, written out by hand (UTF-8; the
// printer commands as they stand in the text). Shared by the receipt tests and
// the printer simulator's end-to-end test.

#include "print/Receipt.h"

#include "platform/cp949.h"

#include <string>
#include <vector>

namespace print_fixtures {

// kBig opens and kSmall closes each enlarged span in the expected lines: the title, the total and
// the approval number.
inline const std::string kBig = "\x1b!\x20";
inline const std::string kSmall = "\x1b!\x02";
// 42 dashes, the separator line.
inline const std::string kRule(42, '-');

// Receipt data holding Korean text is given in CP949, while the expected lines stay in UTF-8.
inline std::string cp(const std::string& utf8)
{
    return platform::utf8ToCp949(utf8);
}

struct ReceiptCase
{
    const char* name;
    print::ReceiptData data;
    std::vector<std::string> lines; // UTF-8, mode 1
};

// The expected lines show how these fields are formatted. BUSID "1234567890" becomes
// "123-45-67890", and R[26] "9410123456789012" is masked to "9410-12**-****-****  ****". Total
// S[12] 11000 minus S[18] 1000 minus S[17] 0 gives the 10,000 amount line.
inline print::ReceiptData baseData()
{
    print::ReceiptData d;
    d.shop.NAME = cp("오르반티스 상점");
    d.shop.BUSID = "1234567890";
    d.shop.OWNER = cp("홍길동");
    d.shop.TELNO = "02-123-4567";
    d.shop.ADDR = cp("서울시 중구 세종대로 1");
    d.firstTid = "1234567890";
    d.S[12] = "11000";
    d.S[17] = "0";
    d.S[18] = "1000";
    d.S[19] = "N";
    d.R[3] = "1";
    d.R[4] = "0042";
    d.R[10] = "261213103015";
    d.R[12] = "12345678";
    d.R[16] = cp("신한카드");
    d.R[17] = "00112233";
    d.R[18] = cp("신한카드사");
    // 14 characters of slip data, then the VAN's message in two parts.
    d.R[22] = "98765432109876" + std::string("THANK YOU FOR SHOPPING WITH US, SEE YOU AGAIN") + "+BYE";
    d.R[26] = "9410123456789012";
    return d;
}

// The title line comes first and again last. blanks sets how many spaces lead the enlarged title.
inline std::vector<std::string> header(const std::string& title, int blanks)
{
    const std::string titleLine = std::string(blanks, ' ') + kBig + title + kSmall;
    // The literal is split so that "\x1b" is not read together with "a" as one longer hex escape.
    // '\0' is appended separately because a std::string built from a C string stops at the first
    // NUL.
    return {titleLine,
            std::string("\x1b"
                        "a") +
                '\0',
            "가맹점명: 오르반티스 상점",
            "사업  No: 123-45-67890 대표자명:홍길동",
            "전화번호: 02-123-4567   단말 No:1234567890",
            "주    소: 서울시 중구 세종대로 1",
            kRule,
            titleLine};
}

// a is taken by value, so a temporary on the left is reused and b's lines are appended to it.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<ReceiptCase> receiptCases()
{
    std::vector<ReceiptCase> cases;
    // The closing lines shared by the card sale, after the slip number line: the acquirer line,
    // blanks and the message split over two lines.
    const std::vector<std::string> tail = {
        "매  입  사 : 신한카드사", "", "THANK YOU FOR SHOPPING WITH US, SEE YOU AG", "GAIN+BYE", "",
    };
    {
        ReceiptCase c{"card sale", baseData(), {}};
        c.data.S[2] = "D1";
        c.data.S[11] = "00";
        // S[11] "00" expects the "(일시불)" label in the merchant-number line.
        c.lines = header("[신 용  구 매]", 7) +
                  std::vector<std::string>{
                      "카드  종류 : 신한카드",
                      "가맹  번호 : 00112233" + std::string(13, ' ') + "(일시불)",
                      "카드  번호 : 9410-12**-****-****  ****",
                      "거래  일시 : 2026/12/13 10:30:15",
                      kRule,
                      "거래  금액 : " + std::string(20, ' ') + "10,000원",
                      "부  가  세 : " + std::string(21, ' ') + "1,000원",
                      "합      계 : " + kBig + std::string(6, ' ') + "11,000원",
                      kSmall + kRule,
                      "승인  번호 : " + kBig + "1234 5678" + kSmall,
                      "전표  번호 : 1-0042    [KM] 98765432109876",
                  } +
                  tail;
        cases.push_back(c);
    }
    {
        // Chip cancellation in instalments, with a service charge and two message fields.
        ReceiptCase c{"card cancellation", baseData(), {}};
        c.data.S[2] = "I2";
        c.data.S[11] = "03";
        // Amounts print negative here. 1,234,500 minus VAT 112,200 minus S[17] 500 gives the
        // -1,121,800 amount line, and S[11] "03" expects "(03 개월)".
        c.data.S[12] = "1234500";
        c.data.S[17] = "500";
        c.data.S[18] = "112200";
        c.data.S[19] = "Y";
        // A card number that already contains dashes is expected in the same masked form as in
        // baseData.
        c.data.R[26] = "9410-1234-5678-9012";
        // Expected as one line of the 40 A's and one line "tail" with the spaces gone, each
        // followed by a blank line like R[29].
        c.data.R[28] = std::string(40, 'A') + "   " + std::string(37, ' ') + "  tail  ";
        c.data.R[29] = "second note";
        c.lines =
            header("[신 용  취 소]", 7) + std::vector<std::string>{
                                              "카드  종류 : 신한카드",
                                              "가맹  번호 : 00112233" + std::string(13, ' ') + "(03 개월)",
                                              "카드  번호 : 9410-12**-****-****  ****",
                                              "거래  일시 : 2026/12/13 10:30:15",
                                              kRule,
                                              "거래  금액 : " + std::string(16, ' ') + "-1,121,800원",
                                              "부  가  세 : " + std::string(18, ' ') + "-112,200원",
                                              "합      계 : " + kBig + std::string(2, ' ') + "-1,234,500원",
                                              kSmall + kRule,
                                              "승인  번호 : " + kBig + "1234 5678" + kSmall,
                                              "전표  번호 : 1-0042    [IC] 98765432109876",
                                              "매  입  사 : 신한카드사",
                                              "",
                                              "THANK YOU FOR SHOPPING WITH US, SEE YOU AG",
                                              "GAIN+BYE",
                                              "",
                                              std::string(40, 'A'),
                                              "tail",
                                              "",
                                              "second note",
                                              "",
                                          };
        cases.push_back(c);
    }
    {
        ReceiptCase c{"cash receipt", baseData(), {}};
        c.data.S[2] = "B1";
        c.data.S[13] = "00";
        c.data.R[16] = cp("현금영수증");
        c.data.R[26] = "010****5678";
        // With R[22] empty, no message lines appear, and the slip line ends with 15 spaces where
        // the slip data would go.
        c.data.R[22] = "";
        c.lines =
            header("[소비자소득공제]", 5) + std::vector<std::string>{
                                                "카드  종류 : 현금영수증",
                                                "식별  번호 : 010****5678",
                                                "거래  일시 : 2026/12/13 10:30:15",
                                                kRule,
                                                "거래  금액 : " + std::string(20, ' ') + "10,000원",
                                                "부  가  세 : " + std::string(21, ' ') + "1,000원",
                                                "합      계 : " + kBig + std::string(6, ' ') + "11,000원",
                                                kSmall + kRule,
                                                "승인  번호 : " + kBig + "1234 5678" + kSmall,
                                                "전표  번호 : 1-0042    [KM]" + std::string(15, ' '),
                                                "매  입  사 : 신한카드사",
                                                "",
                                                "",
                                            };
        cases.push_back(c);
    }
    {
        ReceiptCase c{"cash receipt cancellation", baseData(), {}};
        c.data.S[2] = "B2";
        // These overrides expect the cancellation title with 3 leading blanks, negative amounts
        // and the "[SM]" marker.
        c.data.S[13] = "01";
        c.data.S[8] = "A";
        c.data.R[16] = cp("현금영수증");
        c.data.R[26] = "1234567890";
        c.data.R[22] = "";
        c.lines =
            header("[사업자영수증취소]", 3) + std::vector<std::string>{
                                                  "카드  종류 : 현금영수증",
                                                  "식별  번호 : 1234567890",
                                                  "거래  일시 : 2026/12/13 10:30:15",
                                                  kRule,
                                                  "거래  금액 : " + std::string(19, ' ') + "-10,000원",
                                                  "부  가  세 : " + std::string(20, ' ') + "-1,000원",
                                                  "합      계 : " + kBig + std::string(5, ' ') + "-11,000원",
                                                  kSmall + kRule,
                                                  "승인  번호 : " + kBig + "1234 5678" + kSmall,
                                                  "전표  번호 : 1-0042    [SM]" + std::string(15, ' '),
                                                  "매  입  사 : 신한카드사",
                                                  "",
                                                  "",
                                              };
        cases.push_back(c);
    }
    return cases;
}

// The text a printer shows for a line: the printer commands left out.
inline std::string printed(const std::string& line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && (line[i + 1] == '!' || line[i + 1] == 'a')) {
            i += 2;
            continue;
        }
        out += line[i];
    }
    return out;
}

} // namespace print_fixtures
