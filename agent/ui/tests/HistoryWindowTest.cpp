// The history window offscreen over the real transaction database: pages,
// details by kind, the copy, and cancellations sent by its worker to a
// request socket on loopback that answers as the agent does.

#include "HistoryWindow.h"
#include "TestEnv.h"
#include "config/TGV.h"
#include "platform/cp949.h"

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Converts a UTF-8 literal to CP949 so text fields are stored in the database's encoding; the
// tests then expect the window to show them as Korean again, as with lb_display.
std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

// Today's date as yyMMdd. Rows dated with it fall in the window's opening range, and flag() reads
// them back with it.
std::string Today()
{
    return QDate::currentDate().toString(QStringLiteral("yyMMdd")).toStdString();
}

// Builds a row whose time and amount come from n, so each row is distinct and in order. For n = 1
// the time is "100001" and Amount is 1001; for n = 25 it is "100025" and 1025; for n = 3661 the
// time is "110101".
storage::TranLogRecord Row(int n, const char* code = "D1", const char* result = "0000")
{
    storage::TranLogRecord r;
    char hms[32];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d", 10 + n / 3600 % 10, n / 60 % 60, n % 60);
    r.TRYMD = Today();
    r.TRHMS = hms;
    // HostTime is the 12-digit date plus time. The copy test expects it verbatim in the copied
    // line.
    r.HostTime = r.TRYMD + r.TRHMS;
    r.MakerCode = code;
    r.ResultCode = result;
    r.Tid = "10000001";
    r.TerminalCode = "7001";
    r.Installment = "00";
    r.Amount = 1000 + n;
    r.Tax = 90;
    r.AcquirerName = cp("오르카드");
    r.AcquirerCode = "01";
    r.IssuerCode = "02";
    // Masked card number; the window groups it by four, as lb_CardNum checks.
    r.CardNumber = "94101234****5678";
    r.ApprovalNumber = "30012345";
    r.CashType = "00";
    r.DisplayMsg = cp("한도초과");
    // "N" is the uncancelled state that flag() reads back to see whether a cancellation marked the
    // row.
    r.CancelFlag = "N";
    return r;
}

// A request socket on loopback answering each request with the next text of
// `replies` (an empty text closes without answering); it keeps what it got.
class RequestSocket
{
public:
    // Listens on loopback port 0 so the system picks a free port, reported by port(). Each
    // readyRead batch is recorded as one request. The next reply is then taken from the front of
    // replies, and the connection is closed, so every connection carries one exchange.
    RequestSocket()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket* s = m_server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                requests.push_back(s->readAll().toStdString());
                // Once replies run out, later requests get an empty reply and are closed
                // unanswered, as in the socket-error case.
                const std::string reply = replies.empty() ? std::string() : replies.front();
                if (!replies.empty())
                    replies.erase(replies.begin());
                if (!reply.empty())
                    s->write(QByteArray::fromStdString(reply));
                s->disconnectFromHost();
            });
        });
    }
    int port() const { return m_server.serverPort(); }
    std::vector<std::string> replies, requests;

private:
    QTcpServer m_server;
};

class History : public ::testing::Test
{
protected:
    // The global configuration is created once for the suite with logging silenced, and destroyed
    // after the last test; tests reach it through config::GV().
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::Create();
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }
    // Each test starts from an empty database. The open database is closed first so its file can
    // be removed, and Make_DB then creates a new one.
    void SetUp() override
    {
        config::GV().DB().Close();
        QFile::remove(QString::fromStdString(config::GV().DbFile));
        config::GV().Make_DB(config::GV().DbFile);
    }
    // An ASSERT in a void helper returns only from the helper, so a failed insert stops the
    // filling but not the test.
    void fill(const std::vector<storage::TranLogRecord>& rows)
    {
        for (const auto& r : rows)
            ASSERT_TRUE(config::GV().DB().InsertTranLog(r).has_value());
    }
    // Port 1 is the default for tests that never reach the socket. Messages are captured in told
    // and asked, and ask always answers yes, so a confirmation goes ahead with no dialog.
    std::unique_ptr<ui::TFHistory> open(int port = 1)
    {
        auto w = std::make_unique<ui::TFHistory>(config::GV(), port);
        w->inform = [this](const QString& t) { told.push_back(t); };
        w->ask = [this](const QString& t) {
            asked.push_back(t);
            return true;
        };
        return w;
    }
    static QString text(ui::TFHistory& w, const char* label) { return w.control<QLabel>(label)->text(); }
    // Scans the first 100 rows of today and matches by TRHMS, which Row makes unique per n.
    // Returns "?" when the row is absent.
    std::string flag(const storage::TranLogRecord& r)
    {
        auto rows = config::GV().DB().SelectTranLogPage(Today(), Today(), 0, 100);
        for (const auto& x : *rows)
            if (x.TRHMS == r.TRHMS)
                return x.CancelFlag;
        return "?";
    }
    std::vector<QString> told, asked;
};

TEST_F(History, PagesOfTwentyFiveRows)
{
    {
        // An empty database still reports one page, with no grid rows and the prompt text shown.
        auto w = open();
        EXPECT_EQ(w->totalPages(), 1);
        EXPECT_EQ(w->control<QTableWidget>("DBGrid1")->rowCount(), 0);
        EXPECT_EQ(text(*w, "lb_initMsg"), QStringLiteral("거래를 선택해주세요"));
    }
    std::vector<storage::TranLogRecord> rows;
    for (int i = 0; i < 25; ++i)
        rows.push_back(Row(i));
    fill(rows);
    {
        auto w = open();
        // 25 / 25 = 1, plus one gives 2, so a second page exists and is empty.
        EXPECT_EQ(w->totalPages(), 2) << "25 rows: the quotient plus one";
        w->next();
        EXPECT_EQ(w->page(), 2);
        EXPECT_TRUE(w->rows().empty());
    }
    fill({Row(25)});
    auto w = open();
    auto* grid = w->control<QTableWidget>("DBGrid1");
    EXPECT_EQ(w->totalPages(), 2);
    EXPECT_EQ(text(*w, "lb_totalPage"), QStringLiteral("2"));
    ASSERT_EQ(grid->rowCount(), 25);
    EXPECT_EQ(grid->item(0, 0)->text(), QStringLiteral("1"));
    EXPECT_EQ(grid->item(24, 0)->text(), QStringLiteral("25"));
    // The Right arrow in the grid turns the page.
    QTest::keyClick(grid, Qt::Key_Right);
    ASSERT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(grid->item(0, 0)->text(), QStringLiteral("26"));
    // Column 6 is the amount, and Row(25) gives 1000 + 25 = 1025.
    EXPECT_EQ(grid->item(0, 6)->text(), QStringLiteral("1025"));
    w->next();
    EXPECT_EQ(w->page(), 2) << "no page after the last";
    auto* page = w->control<QLineEdit>("ET_Page");
    // Page 3 of 2 is refused with a message; entering 1 with Return goes back to the first 25
    // rows.
    page->setText(QStringLiteral("3"));
    QTest::keyClick(page, Qt::Key_Return);
    EXPECT_EQ(told.back(), QStringLiteral("페이지를 확인해주세요."));
    page->setText(QStringLiteral("1"));
    QTest::keyClick(page, Qt::Key_Return);
    EXPECT_EQ(grid->rowCount(), 25);
    // A range without rows.
    w->control<QDateEdit>("StartDate")->setDate(QDate(2001, 1, 1));
    w->control<QDateEdit>("EndDate")->setDate(QDate(2001, 1, 2));
    w->search();
    EXPECT_EQ(told.back(), QStringLiteral("해당 기간동안 거래가 없습니다."));
}

TEST_F(History, DetailsByKindAndTheCopy)
{
    // Five kinds of row in grid order 0 to 4: refused credit, cash with CashType 01, point,
    // already cancelled credit, and an unknown code with an unknown result.
    auto refused = Row(1, "D1", "8035");
    auto cash = Row(2, "B1");
    cash.CashType = "01";
    auto point = Row(3, "M1");
    auto done = Row(4, "D1");
    done.CancelFlag = "Y";
    auto odd = Row(5, "D9", "1234");
    fill({refused, cash, point, done, odd});
    auto w = open();
    auto* grid = w->control<QTableWidget>("DBGrid1");
    ASSERT_EQ(grid->rowCount(), 5);
    auto* cancel = w->control<QPushButton>("BT_CANCEL");

    // A refused row shows its display message, hides the approval number and offers no cancel
    // button.
    w->showDetail(0);
    EXPECT_EQ(grid->item(0, 1)->text(), QStringLiteral("신용 거절"));
    EXPECT_EQ(text(*w, "lb_Title"), QStringLiteral("[신용승인 거절]"));
    EXPECT_FALSE(w->control<QLabel>("lb_display")->isHidden());
    EXPECT_EQ(text(*w, "lb_display"), QStringLiteral("한도초과"));
    EXPECT_TRUE(w->control<QLabel>("lb_ApprovalNumber")->isHidden());
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_EQ(text(*w, "lb_CardNum"), QStringLiteral("9410 - 1234 - **** - 5678"));
    EXPECT_EQ(text(*w, "lb_installment"), QStringLiteral("(일시불)"));
    // The date is shown as yy.MM.dd, followed by Row(1)'s time of 10:00:01.
    EXPECT_EQ(text(*w, "lb_ApprovalDate"),
              QString::fromStdString(Today().substr(0, 2) + "." + Today().substr(2, 2) + "." +
                                     Today().substr(4, 2) + " 10:00:01"));

    w->showDetail(1);
    EXPECT_EQ(text(*w, "lb_Title"), QStringLiteral("[현금 승인]"));
    EXPECT_EQ(text(*w, "lb_CardName"), QStringLiteral("사업자지출증빙"));
    EXPECT_EQ(text(*w, "lb_ApprovalNumber"), QStringLiteral("3001 2345"));
    EXPECT_FALSE(cancel->isHidden());
    // The cash cancel request begins with B2, then CashType 01 and Row(2)'s amount of 1002.
    EXPECT_EQ(ui::CancelRequest(w->rows()[1], false).substr(0, 16), "REQ=B2^01^1002^0");

    w->showDetail(2); // an approved point row: the button is there, the kind is not cancelled
    EXPECT_FALSE(cancel->isHidden());
    w->cancelClick();
    EXPECT_EQ(told.back(), QStringLiteral("거래 타입 확인 요망"));

    // An already cancelled row is refused before any confirmation, so ask is never called.
    w->doubleClick(3);
    EXPECT_EQ(told.back(), QStringLiteral("이미 취소된 거래입니다"));
    EXPECT_TRUE(asked.empty());

    w->showDetail(4);
    EXPECT_EQ(grid->item(4, 1)->text(), QStringLiteral("신용 거절"));
    // The grid reads D9 as a refused credit, while the detail title is the generic refusal.
    EXPECT_EQ(text(*w, "lb_Title"), QStringLiteral("[거 절]"));

    // Copy acts on the focused grid and its selected row. The line joins result, maker, cash type,
    // amount, tax, installment, host time, approval number, acquirer and issuer codes with '^'.
    grid->setFocus();
    w->showDetail(1);
    QTest::keySequence(grid, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QString::fromStdString("0000^B1^01^1002^90^00^" + cash.HostTime + "^30012345^01^02^"));
}

// An approved D1 is cancelled through the request socket; the row confirmed
// is marked even when another row is selected before the answer comes.
TEST_F(History, CancelMarksTheConfirmedRow)
{
    auto a = Row(1), b = Row(2);
    fill({a, b});
    RequestSocket socket;
    // One reply in the agent's format, with success and result 0000.
    socket.replies = {"({'SUC':'00','RS04':'0000','RS16':'OK'})"};
    auto w = open(socket.port());
    bool shown = false;
    devicetest::EventWait result;
    // The waker ends until() as soon as the window reports, instead of waiting out the timeout.
    w->onResult = [&shown, wake = result.waker()] {
        shown = true;
        wake();
    };
    w->doubleClick(0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], QStringLiteral("[신용승인] 1001원\r\n\r\n해당 거래를 취소 하시겠습니까?"));
    // Selecting row 1 during the run must not redirect the marking away from row 0.
    w->showDetail(1); // the user moves on while the cancellation runs
    // until() runs the event loop, so the socket server and the window's result are both handled
    // on this thread.
    ASSERT_TRUE(result.until([&] { return shown; }, 10000));
    ASSERT_EQ(socket.requests.size(), 1u);
    // A prefix check: rfind at position 0 returns 0 only when the request starts with that text.
    // The text carries row a's amount 1001, today's date, approval number 30012345, tax 90 and
    // terminal code 7001.
    EXPECT_EQ(socket.requests[0].rfind("REQ=D4^^1001^00^" + Today() + "^30012345^^^^^^30^90^^^^7001^", 0), 0u)
        << socket.requests[0];
    // The number of separators fixes the field count whatever the field contents.
    EXPECT_EQ(std::count(socket.requests[0].begin(), socket.requests[0].end(), '^'), 34);
    EXPECT_EQ(text(*w, "lb_ApprovalTitle"), QStringLiteral("해당 거래가 취소되었습니다."));
    EXPECT_EQ(flag(a), "Y");
    EXPECT_EQ(flag(b), "N");
}

// A refused cancel, a busy agent and a dead socket leave the row as it was.
TEST_F(History, RefusedBusyAndSocketErrorsLeaveTheRow)
{
    auto a = Row(1);
    fill({a});
    struct Case
    {
        const char* reply;
        const char* title;
        const char* detail;
    };
    // A refusal shows RS16 as the detail, and a busy reply shows the whole reply. An empty reply
    // closes the connection unanswered, and its detail is not checked.
    const Case cases[] = {
        {"({'SUC':'00','RS04':'8035','RS16':'LIMIT'})", "취소 거절", "LIMIT"},
        {"({'SUC':'01','MSG':'Allready Working !'})", "에러", "({'SUC':'01','MSG':'Allready Working !'})"},
        {"", "소켓 에러", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new socket and window per case, so replies and state do not carry over.
        RequestSocket socket;
        socket.replies = {c.reply};
        auto w = open(socket.port());
        bool shown = false;
        devicetest::EventWait result;
        w->onResult = [&shown, wake = result.waker()] {
            shown = true;
            wake();
        };
        w->showDetail(0);
        w->cancelClick();
        ASSERT_TRUE(result.until([&] { return shown; }, 10000));
        EXPECT_EQ(text(*w, "lb_ApprovalTitle"), QString::fromUtf8(c.title));
        if (c.detail) {
            EXPECT_EQ(text(*w, "lb_ApprovalDetail"), QString::fromUtf8(c.detail));
        }
        EXPECT_EQ(flag(a), "N");
    }
}

} // namespace
