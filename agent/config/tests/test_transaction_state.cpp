// The helpers around a transaction: card-number check, the masked request
// log, the BIN table. (The transaction's own wiping is tested with
// transaction::Transaction.)

#include "test_tgv_support.h"

#include "common/ini.h"

using namespace tgvtest;
using config::BinRow;
using config::TGV;

class TransactionState : public TgvTest
{
};

TEST_F(TransactionState, CardNumberCheck)
{
    // Digits and '=' pass, even "=" alone; an empty text, a dash, a space or a letter fails.
    struct Case
    {
        const char* text;
        bool ok;
    } cases[] = {{"", false}, {"12345=6789", true}, {"1234-5678", false}, {"4111111111111111", true},
                 {"=", true}, {" 1234", false},     {"12a4", false}};
    for (const auto& c : cases)
        EXPECT_EQ(TGV::CheckCardNo(c.text), c.ok) << c.text;
}

TEST_F(TransactionState, RequestLogMasksTheSecretFields)
{
    // Fields 1..40, each named after its number.
    std::string request = "REQ=D1";
    // Field f carries "v" plus its number, so each masked field can be checked by its position.
    for (int f = 2; f <= 40; ++f)
        request += "^v" + std::to_string(f);
    const std::string masked = TGV::MakeReqLogMsg(request);
    std::vector<std::string> fields;
    std::string rest = masked;
    // Splits on '^' and requires each field to end with one.
    while (!rest.empty()) {
        size_t p = rest.find('^');
        ASSERT_NE(p, std::string::npos) << "every field is followed by ^";
        fields.push_back(rest.substr(0, p));
        rest = rest.substr(p + 1);
    }
    ASSERT_EQ(fields.size(), 39u); // the text after the last "^" is not copied
    EXPECT_EQ(fields[0], "REQ=D1");
    for (int f = 2; f <= 39; ++f) {
        const std::string original = "v" + std::to_string(f);
        // Only fields 18, 20, 22, 25, 33 and 36 are masked, each with as many stars as it had
        // characters.
        const bool secret = f == 18 || f == 20 || f == 22 || f == 25 || f == 33 || f == 36;
        EXPECT_EQ(fields[f - 1], secret ? std::string(original.size(), '*') : original) << "field " << f;
    }

    struct Case
    {
        std::string in, out;
    } cases[] = {
        {"REQ=D1^1004^0", "REQ=D1^1004^"}, // fewer than 18 fields: nothing masked
        {"", ""},
        {"no separator", ""},
        {"^^^", "^^^"},
        {"REQ=D1^^^^^^^^^^^^^^^^^^^^^B1234567890^x", "REQ=D1^^^^^^^^^^^^^^^^^^^^^***********^"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TGV::MakeReqLogMsg(c.in), c.out) << c.in;
}

TEST_F(TransactionState, BinTableParsing)
{
    const std::string FS = "\x1C";
    const std::string head = "\x02"
                             "B"
                             "\x1C"
                             "01"; // 5 characters skipped
    // Builds a reply as the host sends it: header, result code, then message, a filler and the row
    // count separated by FS, each row prefixed by FS, and ETX last.
    auto reply = [&](const std::string& code, const std::string& count,
                     const std::vector<std::string>& rows) {
        std::string s = head + code + FS + "msg" + FS + "x" + FS + count;
        for (const auto& r : rows)
            s += FS + r;
        return s + "\x03";
    };
    struct Case
    {
        const char* name;
        std::string value;
        bool ok;
        size_t rows;
    } cases[] = {
        {"two rows", reply("0000", "2", {"1234567;411111;01", "7654321;522222;02"}), true, 2},
        {"one row", reply("0000", "1", {"1234567;411111;01"}), true, 1},
        {"refused", reply("9999", "1", {"1234567;411111;01"}), false, 0},
        {"repeated BIN", reply("0000", "2", {"1234567;411111;01", "7654321;411111;02"}), false, 0},
        {"count zero", reply("0000", "0", {}), false, 0},
        {"count not a number", reply("0000", "2x", {"1234567;411111;01"}), false, 0},
        {"count above the rows", reply("0000", "3", {"1234567;411111;01"}), false, 0},
        {"empty", "", false, 0},
        {"short", "0000", false, 0},
    };
    for (const auto& c : cases) {
        // Starts with one leftover row so the test shows that ParseValet empties the vector,
        // including when it fails.
        std::vector<BinRow> rows{{"x", "y", "z"}};
        EXPECT_EQ(TGV::ParseValet(c.value, rows), c.ok) << c.name;
        EXPECT_EQ(rows.size(), c.rows) << c.name;
    }
    std::vector<BinRow> rows;
    ASSERT_TRUE(TGV::ParseValet(reply("0000", "2", {"1234567;411111;01", "7654321;522222;02"}), rows));
    EXPECT_EQ(rows[0].TID, "1234567");
    EXPECT_EQ(rows[0].BIN, "411111");
    EXPECT_EQ(rows[0].CCD, "01");
    EXPECT_EQ(rows[1].CCD, "02"); // the closing ETX is not part of the code

    // From VALET.ini through Load_Valetinfo: the stored value is the raw
    // reply, STX first, and must come back from the file byte for byte.
    TGV& gv = Create();
    // Probes whether the INI layer keeps a leading STX, which a stored reply starts with; if it
    // does not, the rest cannot pass.
    common::IniWriteString("DATA", "PROBE",
                           "\x02"
                           "X",
                           gv.ValetIni);
    if (common::IniReadString("DATA", "PROBE", gv.ValetIni, "") != "\x02"
                                                                   "X")
        GTEST_SKIP() << "the INI reader drops control characters at the ends of a value";
    // Only the PROBE key exists, so no BIN data is found and the table stays empty.
    EXPECT_FALSE(gv.Load_Valetinfo());
    EXPECT_TRUE(gv.BinRows().empty());
    common::IniWriteString("DATA", "PEXA_BIN", reply("0000", "1", {"1234567;411111;01"}), gv.ValetIni);
    EXPECT_TRUE(gv.Load_Valetinfo());
    ASSERT_EQ(gv.BinRows().size(), 1u);
    // A reply with count zero fails, and the row loaded before is cleared as well.
    common::IniWriteString("DATA", "PEXA_BIN", reply("0000", "0", {}), gv.ValetIni);
    EXPECT_FALSE(gv.Load_Valetinfo());
    EXPECT_TRUE(gv.BinRows().empty());
}
