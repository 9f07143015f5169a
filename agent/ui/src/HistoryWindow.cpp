/*
 * Lists the transaction log for a date range, 25 rows a page, in a grid, shows the selected row in
 * a detail panel, and cancels approved card or cash-receipt approvals. `count` sets the row and
 * page totals, then `loadPage` fills `m_rows` and the grid. Clicks set `m_cur`, which
 * `showDetail`, `copyRow` and `cancelClick` all read. A cancel builds a "REQ=" message and sends
 * it to the agent's own request port on a detached thread. The result comes back through a
 * process-lifetime mailbox object to the main thread, where `showResult` marks the row cancelled
 * in the database on success.
 */
#include "HistoryWindow.h"

#include "Skin.h"
#include "common/tcp.h"
#include "common/text.h"
#include "config/TGV.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include <map>
#include <thread>

namespace ui {

namespace {

// Rows per page: both the page size passed to the database query and the divisor for the page
// count.
constexpr int kPageRows = 25;
// Ten minutes for the cancel exchange, so a worker can wait through the customer's steps on the
// terminal before giving up.
constexpr int kCancelTimeoutMs = 600000;

// The four titles for one maker code: grid and detail panel, each for approved and refused rows.
struct Kind
{
    const char* grid;
    const char* gridRefused;
    const char* detail;
    const char* detailRefused;
};

// Built once on first call as a function-local static; codes not listed here fall back in
// `GridTitle` and `DetailTitle`.
const std::map<std::string, Kind>& Kinds()
{
    static const std::map<std::string, Kind> kinds = {
        {"D1", {"신용 승인", "신용 거절", "[신용 승인]", "[신용승인 거절]"}},
        {"D2", {"신용 취소", "신용 거절", "[신용 취소]", "[신용취소 거절]"}},
        {"D4", {"신용 취소", "신용 거절", "[신용 취소]", "[신용취소 거절]"}},
        {"B1", {"현금 승인", "현금 거절", "[현금 승인]", "[현금승인 거절]"}},
        {"B3", {"현금 승인", "현금 거절", "[현금 승인]", "[현금승인 거절]"}},
        {"B2", {"현금 취소", "현금 거절", "[현금 취소]", "[현금취소 거절]"}},
        {"B4", {"현금 취소", "현금 거절", "[현금 취소]", "[현금취소 거절]"}},
        {"M1", {"포인트적립", "포인트거절", "[포인트 적립", "[포인트적립 거절]"}},
        {"M2", {"적립취소", "포인트거절", "[포인트 적립 취소]", "[적립취소 거절]"}},
        {"M3", {"포인트사용", "포인트거절", "[포인트 사용]", "[포인트사용 거절]"}},
        {"M4", {"포인트취소", "포인트거절", "[포인트 취소]", "[포인트취소 거절]"}},
        {"M6", {"포인트취소", "포인트거절", "[포인트 취소]", "[포인트취소 거절]"}},
        {"M5", {"포인트할인", "포인트거절", "[포인트 할인]", "[포인트할인 거절]"}},
        {"M8", {"포인트조회", "포인트거절", "[포인트 조회]", "[포인트조회 거절]"}},
        {"J1", {"현금IC승인", "현금IC거절", "[현금IC 승인]", "[현금IC승인 거절]"}},
        {"J4", {"현금IC취소", "현금IC거절", "[현금IC 취소]", "[현금IC취소 거절]"}},
    };
    return kinds;
}

// A substring, or an empty string when `from` is past the end; `substr` clamps `n`, so "0102"
// gives Part(s, 2, 2) = "02" and Part(s, 4, 2) = "".
QString Part(const std::string& s, size_t from, size_t n = std::string::npos)
{
    return from < s.size() ? Q(s.substr(from, n)) : QString();
}

// The value of `key` in a reply "({'K':'V',...})"; empty when absent.
std::string ReplyValue(const std::string& reply, const std::string& key)
{
    // The tag includes the value's opening quote, so for "...'RS16':'LIMIT'..." the value runs
    // from after the tag to the next quote, giving "LIMIT"; a value with no closing quote gives
    // the rest of the reply.
    const std::string tag = "'" + key + "':'";
    const size_t at = reply.find(tag);
    if (at == std::string::npos)
        return {};
    const size_t from = at + tag.size();
    const size_t end = reply.find('\'', from);
    return reply.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// A receiver on the main thread for the cancel workers' results that lives
// as long as the process: a worker may end after its window, or the event
// loop, is gone (its result is then simply never delivered).
QObject* Mailbox()
{
    // Allocated once and never deleted, so it outlives every window. It is first reached from
    // `startWorker` on the main thread, and the queued calls posted to it run there.
    static QObject* box = new QObject();
    return box;
}

} // namespace

// A listed code takes its title from the table. An unlisted approved code gets the generic title.
// An unlisted refused code is titled by its first letter, e.g. "D9" takes the credit refusal
// title, and an empty code falls to the generic refusal through the space.
QString GridTitle(const std::string& code, bool approved)
{
    auto it = Kinds().find(code);
    if (it != Kinds().end())
        return QString::fromUtf8(approved ? it->second.grid : it->second.gridRefused);
    if (approved)
        return QStringLiteral("기타 거래");
    switch (code.empty() ? ' ' : code[0]) {
    case 'D':
        return QStringLiteral("신용 거절");
    case 'B':
        return QStringLiteral("현금 거절");
    case 'M':
        return QStringLiteral("포인트거절");
    case 'J':
        return QStringLiteral("현금IC거절");
    default:
        return QStringLiteral("거래 거절");
    }
}

// Unlisted codes get only a generic approved or refused title, with no per-letter fallback.
QString DetailTitle(const std::string& code, bool approved)
{
    auto it = Kinds().find(code);
    if (it != Kinds().end())
        return QString::fromUtf8(approved ? it->second.detail : it->second.detailRefused);
    return approved ? QStringLiteral("[승 인]") : QStringLiteral("[거 절]");
}

// B1 becomes B2 and B3 becomes B4, both carrying the cash type; any D code becomes D4. Other codes
// leave the code field empty, but `cancelClick` lets only B and D rows through.
std::string CancelRequest(const storage::TranLogRecord& row, bool multiVan)
{
    std::string code, field2;
    if (row.MakerCode == "B1") {
        code = "B2";
        field2 = row.CashType;
    } else if (row.MakerCode == "B3") {
        code = "B4";
        field2 = row.CashType;
    } else if (!row.MakerCode.empty() && row.MakerCode[0] == 'D') {
        code = "D4";
    }
    // Index 0 stays unused, so fields 1 to 34 line up with their positions in the request. The
    // loop appends each field followed by "^", so the message always ends with "^".
    std::vector<std::string> f(35);
    f[1] = code;
    f[2] = field2;
    f[3] = std::to_string(row.Amount);
    f[4] = row.Installment;
    f[5] = row.TRYMD;
    f[6] = row.ApprovalNumber;
    // With multi-VAN on, the row's TID is sent so the cancel goes to the same terminal ID as the
    // approval.
    f[11] = multiVan ? row.Tid : std::string();
    f[12] = "30";
    f[13] = std::to_string(row.Tax);
    f[17] = row.TerminalCode;
    std::string req = "REQ=";
    for (int i = 1; i <= 34; ++i)
        req += f[static_cast<size_t>(i)] + "^";
    return req;
}

// `showDetail` and `showResult` reach these labels and buttons through `control<>` by the object
// names set here, so a renamed object must be renamed there too.
TFHistory::TFHistory(config::TGV& gv, int requestPort, QWidget* parent)
    : QDialog(parent), m_gv(gv), m_port(requestPort)
{
    setObjectName(QStringLiteral("TFHistory"));
    setWindowTitle(QStringLiteral("거래내역 조회"));
    resize(1120, 560);
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral("조회 기간"), this));
    m_startDate = new QDateEdit(QDate::currentDate(), this);
    m_startDate->setObjectName(QStringLiteral("StartDate"));
    m_startDate->setCalendarPopup(true);
    m_startDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_endDate = new QDateEdit(QDate::currentDate(), this);
    m_endDate->setObjectName(QStringLiteral("EndDate"));
    m_endDate->setCalendarPopup(true);
    m_endDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    top->addWidget(m_startDate);
    top->addWidget(new QLabel(QStringLiteral(" ~ "), this));
    top->addWidget(m_endDate);
    // autoDefault is off so Enter never clicks a focused button; together with `keyPressEvent`,
    // Enter only jumps to a page.
    auto button = [this](const char* name, const QString& text, std::function<void()> f) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        QObject::connect(b, &QPushButton::clicked, this, std::move(f));
        return b;
    };
    top->addWidget(button("BT_SEARCH", QStringLiteral("조 회"), [this] { search(); }));
    top->addStretch();
    top->addWidget(button("BT_PREV", QStringLiteral("<< prev"), [this] { prev(); }));
    m_pageEdit = new QLineEdit(QStringLiteral("1"), this);
    m_pageEdit->setObjectName(QStringLiteral("ET_Page"));
    m_pageEdit->setFixedWidth(40);
    m_pageEdit->setAlignment(Qt::AlignCenter);
    // `eventFilter` catches the page edit's Enter and Page Up/Down keys.
    m_pageEdit->installEventFilter(this);
    top->addWidget(m_pageEdit);
    top->addWidget(new QLabel(QStringLiteral("/"), this));
    m_totalLabel = new QLabel(QStringLiteral("1"), this);
    m_totalLabel->setObjectName(QStringLiteral("lb_totalPage"));
    top->addWidget(m_totalLabel);
    top->addWidget(button("BT_NEXT", QStringLiteral("next >>"), [this] { next(); }));
    v->addLayout(top);

    auto* body = new QHBoxLayout();
    m_grid = new QTableWidget(this);
    m_grid->setObjectName(QStringLiteral("DBGrid1"));
    const char* titles[] = {"",          "구분",   "일시", "시간",      "카드사명", "카드번호",
                            "승인 금액", "부가세", "할부", "승인 번호", "취소",     "CashType"};
    const int widths[] = {38, 62, 59, 58, 91, 107, 77, 68, 49, 85, 44, 60};
    m_grid->setColumnCount(12);
    for (int c = 0; c < 12; ++c) {
        m_grid->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(titles[c])));
        m_grid->setColumnWidth(c, widths[c]);
    }
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    // A page holds at most 25 rows, so the grid pages instead of scrolling.
    m_grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->verticalHeader()->hide();
    m_grid->installEventFilter(this);
    // A single click only shows the detail; a double click may go on to a cancel.
    QObject::connect(m_grid, &QTableWidget::cellClicked, this, [this](int r, int) { showDetail(r); });
    QObject::connect(m_grid, &QTableWidget::cellDoubleClicked, this, [this](int r, int) { doubleClick(r); });
    body->addWidget(m_grid, 1);

    auto* side = new QVBoxLayout();
    auto* detail = new QGroupBox(this);
    detail->setObjectName(QStringLiteral("Gb_Detail"));
    detail->setFixedWidth(260);
    auto* dg = new QGridLayout(detail);
    auto value = [detail](const char* name) {
        auto* l = new QLabel(detail);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    auto* title = value("lb_Title");
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPointSize(12);
    title->setFont(tf);
    dg->addWidget(title, 0, 0, 1, 2);
    const char* captions[] = {
        "카드사 명 : ", "승인  일자  : ", "카드 번호 :", "승인  번호  : ", "승인 금액 : ", "단말기 번호 :  "};
    const char* values[] = {"lb_CardName",       "lb_ApprovalDate", "lb_CardNum",
                            "lb_ApprovalNumber", "lb_Amount",       "lb_TID"};
    for (int i = 0; i < 6; ++i) {
        auto* c = new QLabel(QString::fromUtf8(captions[i]), detail);
        c->setObjectName(QStringLiteral("cap_") + QString::fromLatin1(values[i]));
        dg->addWidget(c, i + 1, 0);
        dg->addWidget(value(values[i]), i + 1, 1);
    }
    // The installment text sits under the card name with no caption of its own.
    dg->addWidget(value("lb_installment"), 7, 1);
    auto* display = value("lb_display");
    display->setWordWrap(true);
    dg->addWidget(display, 8, 0, 1, 2);
    auto* hint = value("lb_initMsg");
    hint->setText(QStringLiteral("거래를 선택해주세요"));
    dg->addWidget(hint, 9, 0, 1, 2);
    // Stays hidden until `showDetail` shows it for an approved row that is not itself a
    // cancellation.
    auto* cancel = button("BT_CANCEL", QStringLiteral("승인 취소"), [this] { cancelClick(); });
    cancel->hide();
    dg->addWidget(cancel, 10, 0, 1, 2);
    m_detail = detail;
    side->addWidget(detail);
    auto* msg = new QGroupBox(this);
    msg->setObjectName(QStringLiteral("Gb_Msg"));
    msg->setFixedWidth(260);
    auto* mg = new QVBoxLayout(msg);
    auto* at = new QLabel(msg);
    at->setObjectName(QStringLiteral("lb_ApprovalTitle"));
    at->setFont(tf);
    auto* ad = new QLabel(msg);
    ad->setObjectName(QStringLiteral("lb_ApprovalDetail"));
    ad->setWordWrap(true);
    mg->addWidget(at);
    mg->addWidget(ad);
    // The result panel takes the detail panel's place only while a cancel result is shown;
    // `loadPage` and `showDetail` swap back.
    msg->hide();
    m_msg = msg;
    side->addWidget(msg);
    side->addStretch();
    body->addLayout(side);
    v->addLayout(body);

    // Message boxes go through these members, so other code can replace them without opening a
    // modal dialog.
    inform = [this](const QString& t) { QMessageBox::information(this, windowTitle(), t); };
    ask = [this](const QString& t) {
        return QMessageBox::question(this, windowTitle(), t) == QMessageBox::Yes;
    };

    // Opening: today, page 1.
    const std::string today = QDate::currentDate().toString(QStringLiteral("yyMMdd")).toStdString();
    // The date edits also start at today, so the first Search repeats this range.
    m_start = m_end = today;
    // Counting first sets `m_total`; with no rows the grid stays empty.
    count();
    if (m_count > 0)
        loadPage(1);
}

TFHistory::~TFHistory() = default;

void TFHistory::count()
{
    // A failed count is treated as zero rows.
    auto n = m_gv.DB().CountTranLog(m_start, m_end);
    m_count = n ? *n : 0;
    // The integer quotient plus one: 25 rows make two pages, the second empty.
    m_total = static_cast<int>(std::max<int64_t>(m_count, 0) / kPageRows) + 1;
    m_totalLabel->setText(QString::number(m_total));
    // Every recount starts back at page 1.
    m_page = 1;
    m_pageEdit->setText(QStringLiteral("1"));
}

void TFHistory::search()
{
    // Both ends use the same six-digit yyMMdd form as the opening range.
    m_start = m_startDate->date().toString(QStringLiteral("yyMMdd")).toStdString();
    m_end = m_endDate->date().toString(QStringLiteral("yyMMdd")).toStdString();
    count();
    if (m_count <= 0) {
        inform(QStringLiteral("해당 기간동안 거래가 없습니다."));
        return;
    }
    loadPage(1);
}

void TFHistory::loadPage(int page)
{
    // Loading a page always returns from a cancel result to the detail panel.
    m_msg->hide();
    m_detail->show();
    m_page = page;
    // Page 3 starts at offset 50.
    const int64_t offset = static_cast<int64_t>(page - 1) * kPageRows;
    auto rows = m_gv.DB().SelectTranLogPage(m_start, m_end, offset, kPageRows);
    // A failed query shows an empty page.
    m_rows = rows ? std::move(*rows) : std::vector<storage::TranLogRecord>{};
    m_grid->setRowCount(static_cast<int>(m_rows.size()));
    int r = 0;
    for (storage::TranLogRecord& row : m_rows) {
        // Fields are trimmed in place, so the later checks ("0000", "N", the maker code's letters)
        // and the display all use trimmed values.
        for (std::string* s :
             {&row.TRYMD, &row.TRHMS, &row.MakerCode, &row.TerminalCode, &row.Tid, &row.Installment,
              &row.CashType, &row.ResultCode, &row.HostTime, &row.AcquirerName, &row.ApprovalNumber,
              &row.CardNumber, &row.DisplayMsg, &row.CancelFlag, &row.AcquirerCode, &row.IssuerCode})
            *s = common::Trim(*s);
        // The first cell numbers rows across pages: row 0 of page 2 shows 26.
        const QString cells[] = {QString::number(offset + r + 1),
                                 GridTitle(row.MakerCode, row.ResultCode == "0000"),
                                 Q(row.TRYMD),
                                 Q(row.TRHMS),
                                 Q(row.AcquirerName),
                                 Q(row.CardNumber),
                                 QString::number(row.Amount),
                                 QString::number(row.Tax),
                                 Q(row.Installment),
                                 Q(row.ApprovalNumber),
                                 Q(row.CancelFlag),
                                 Q(row.CashType)};
        for (int c = 0; c < 12; ++c)
            m_grid->setItem(r, c, new QTableWidgetItem(cells[c]));
        ++r;
    }
    // `m_cur` is -1 on an empty page; otherwise copy and cancel act on the first row until another
    // row is clicked.
    m_cur = m_rows.empty() ? -1 : 0;
    if (m_cur == 0)
        m_grid->selectRow(0);
}

void TFHistory::next()
{
    // `m_total` can count an empty last page, which is still reachable here.
    if (m_page < m_total) {
        m_pageEdit->setText(QString::number(m_page + 1));
        loadPage(m_page + 1);
    }
}

void TFHistory::prev()
{
    if (m_page > 1) {
        m_pageEdit->setText(QString::number(m_page - 1));
        loadPage(m_page - 1);
    }
}

void TFHistory::goToPage()
{
    bool ok = false;
    const int p = m_pageEdit->text().trimmed().toInt(&ok);
    // A page number below 1 is ignored silently, like text that is not a number.
    if (!ok || p < 1)
        return; // not a number: refused
    if (p > m_total) {
        inform(QStringLiteral("페이지를 확인해주세요."));
        return;
    }
    loadPage(p);
}

void TFHistory::showDetail(int row)
{
    // A click outside the loaded rows changes nothing, including `m_cur`.
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return;
    m_cur = row;
    const storage::TranLogRecord& r = m_rows[static_cast<size_t>(row)];
    // Only result code "0000" counts as approved. A refused row shows its display message and
    // hides the approval number.
    const bool approved = r.ResultCode == "0000";
    control<QLabel>("lb_initMsg")->hide();
    m_msg->hide();
    m_detail->show();
    control<QLabel>("lb_Title")->setText(DetailTitle(r.MakerCode, approved));
    control<QLabel>("lb_display")->setVisible(!approved);
    control<QLabel>("lb_display")->setText(Q(r.DisplayMsg));
    control<QLabel>("lb_ApprovalNumber")->setVisible(approved);
    control<QLabel>("cap_lb_ApprovalNumber")->setVisible(approved);
    // Six-digit fields become "yy.MM.dd hh:mm:ss", e.g. "010203" and "040506" give "01.02.03
    // 04:05:06".
    control<QLabel>("lb_ApprovalDate")
        ->setText(Part(r.TRYMD, 0, 2) + QLatin1Char('.') + Part(r.TRYMD, 2, 2) + QLatin1Char('.') +
                  Part(r.TRYMD, 4, 2) + QLatin1Char(' ') + Part(r.TRHMS, 0, 2) + QLatin1Char(':') +
                  Part(r.TRHMS, 2, 2) + QLatin1Char(':') + Part(r.TRHMS, 4, 2));
    QString cardName, installment;
    // Cash codes show the receipt type from the cash type; every other code shows the acquirer and
    // an installment note.
    if (r.MakerCode == "B1" || r.MakerCode == "B2") {
        cardName = r.CashType == "00"   ? QStringLiteral("소비자소득공제")
                   : r.CashType == "01" ? QStringLiteral("사업자지출증빙")
                                        : QString();
    } else if (r.MakerCode == "B3" || r.MakerCode == "B4") {
        cardName = QStringLiteral("자진발급");
    } else {
        cardName = Q(r.AcquirerName);
        // An installment of "00" or non-numeric text gives months 0, shown as lump sum; "03" shows
        // "(03" plus the months word.
        const int months = common::StrToIntTrim(r.Installment, 0);
        installment = months < 1 ? QStringLiteral("(일시불)")
                                 : QStringLiteral("(") + Q(r.Installment) + QStringLiteral("개월)");
    }
    control<QLabel>("lb_CardName")->setText(cardName);
    control<QLabel>("lb_installment")->setText(installment);
    QString card = Q(r.CardNumber);
    // Credit card numbers are grouped 4-4-4 and then the rest.
    if (!r.MakerCode.empty() && r.MakerCode[0] == 'D')
        card = Part(r.CardNumber, 0, 4) + QStringLiteral(" - ") + Part(r.CardNumber, 4, 4) +
               QStringLiteral(" - ") + Part(r.CardNumber, 8, 4) + QStringLiteral(" - ") +
               Part(r.CardNumber, 12);
    control<QLabel>("lb_CardNum")->setText(card);
    control<QLabel>("lb_Amount")->setText(QString::number(r.Amount) + QStringLiteral(" 원"));
    control<QLabel>("lb_ApprovalNumber")
        ->setText(Part(r.ApprovalNumber, 0, 4) + QLatin1Char(' ') + Part(r.ApprovalNumber, 4));
    control<QLabel>("lb_TID")->setText(Q(r.Tid));
    // Second characters 2 and 4 are the cancellation codes that `CancelRequest` produces, so those
    // rows get no cancel button; a one-letter code reads as a space here.
    const char second = r.MakerCode.size() > 1 ? r.MakerCode[1] : ' ';
    control<QPushButton>("BT_CANCEL")->setVisible(approved && second != '2' && second != '4');
}

void TFHistory::copyRow()
{
    // `m_cur` is the row last clicked, or the first row of the page.
    if (m_cur < 0 || m_cur >= static_cast<int>(m_rows.size()))
        return;
    const storage::TranLogRecord& r = m_rows[static_cast<size_t>(m_cur)];
    std::string text;
    // Ten fields, each followed by "^", go to the clipboard in this fixed order.
    for (const std::string& s :
         {r.ResultCode, r.MakerCode, r.CashType, std::to_string(r.Amount), std::to_string(r.Tax),
          r.Installment, r.HostTime, r.ApprovalNumber, r.AcquirerCode, r.IssuerCode})
        text += s + "^";
    QGuiApplication::clipboard()->setText(Q(text));
}

void TFHistory::doubleClick(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return;
    showDetail(row);
    const storage::TranLogRecord& r = m_rows[static_cast<size_t>(row)];
    const char second = r.MakerCode.size() > 1 ? r.MakerCode[1] : ' ';
    // Only approved original transactions (second character 1 or 3) go on; any other row only
    // shows its detail.
    if (r.ResultCode != "0000" || (second != '1' && second != '3'))
        return;
    // `CancelFlag` has been trimmed in `loadPage`, so only an exact "N" may be cancelled.
    if (r.CancelFlag != "N") {
        inform(QStringLiteral("이미 취소된 거래입니다"));
        return;
    }
    cancelClick();
}

void TFHistory::cancelClick()
{
    if (m_cur < 0 || m_cur >= static_cast<int>(m_rows.size()))
        return;
    // A copy, so the record stays valid even if `m_rows` is replaced while the question box runs
    // its own event loop.
    const storage::TranLogRecord r = m_rows[static_cast<size_t>(m_cur)];
    QString kind;
    // Only cash receipts (B) and credit approvals (D) have a cancel code in `CancelRequest`.
    if (!r.MakerCode.empty() && r.MakerCode[0] == 'B')
        kind = QStringLiteral("현금영수증");
    else if (!r.MakerCode.empty() && r.MakerCode[0] == 'D')
        kind = QStringLiteral("신용승인");
    else {
        inform(QStringLiteral("거래 타입 확인 요망"));
        return;
    }
    if (!ask(QStringLiteral("[") + kind + QStringLiteral("] ") + QString::number(r.Amount) +
             QStringLiteral("원\r\n\r\n해당 거래를 취소 하시겠습니까?")))
        return;
    startWorker(r);
}

void TFHistory::startWorker(const storage::TranLogRecord& row)
{
    // The row confirmed now is the one marked when the answer comes back.
    const std::string request = CancelRequest(row, m_gv.SettingValue("MULTI_YN") == "Y");
    // Date and time are captured by value; they are the keys `MarkCancelled` uses for the
    // confirmed row.
    const std::string trymd = row.TRYMD, trhms = row.TRHMS;
    const int port = m_port;
    // The QPointer becomes null when the dialog is destroyed; it is read only inside the queued
    // call, on the main thread.
    QPointer<TFHistory> self(this);
    QObject* box = Mailbox();
    // The exchange lasts as long as the customer's steps: a worker thread, so
    // the main thread, which runs the request, is never blocked by it.
    std::thread([request, trymd, trhms, port, self, box] {
        config::TGV::Log("[" + config::TGV::TimeStamp() + "][History Cancel ][Req Msg        ][" + request +
                         "]");
        std::string reply;
        // A result below 1 is shown by `showResult` as a socket error, with the reply text as its
        // detail.
        const int result = common::TcpExchange("127.0.0.1", port, request, kCancelTimeoutMs, reply);
        config::TGV::Log("[" + config::TGV::TimeStamp() + "][History Cancel ][Rsv Msg        ][" +
                         std::to_string(result) + "][" + reply + "]");
        // Queued to the mailbox, so `showResult` and the database write run on the main thread,
        // never on this worker.
        QMetaObject::invokeMethod(
            box,
            [self, result, reply, trymd, trhms] {
                if (self)
                    self->showResult(result, reply, trymd, trhms);
                else if (result > 0 && reply.find("({'SUC':'00'") != std::string::npos &&
                         reply.find("'RS04':'0000'") != std::string::npos) {
                    // The window was closed meanwhile: the row is still marked.
                    if (config::TGV* gv = config::TGV::Instance())
                        (void)gv->DB().MarkCancelled(trymd, trhms);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}

void TFHistory::showResult(int result, const std::string& reply, const std::string& trymd,
                           const std::string& trhms)
{
    auto* title = control<QLabel>("lb_ApprovalTitle");
    auto* detail = control<QLabel>("lb_ApprovalDetail");
    m_detail->hide();
    m_msg->show();
    // Checked in this order: socket failure, then SUC 01, then SUC 00. A reply with neither leaves
    // both labels as they were, but the panels still swap and `onResult` still runs.
    if (result < 1) {
        title->setText(QStringLiteral("소켓 에러"));
        detail->setText(Q(reply));
    } else if (reply.find("({'SUC':'01'") != std::string::npos) {
        title->setText(QStringLiteral("에러"));
        detail->setText(Q(reply));
    } else if (reply.find("({'SUC':'00'") != std::string::npos) {
        // RS04 "0000" marks the row; any other RS04 shows the RS16 field as the reason. The grid
        // keeps its old cancel flag until the page is reloaded.
        if (reply.find("'RS04':'0000'") != std::string::npos) {
            (void)m_gv.DB().MarkCancelled(trymd, trhms);
            title->setText(QStringLiteral("해당 거래가 취소되었습니다."));
            detail->clear();
        } else {
            title->setText(QStringLiteral("취소 거절"));
            detail->setText(Q(ReplyValue(reply, "RS16")));
        }
    }
    // Called after every result, whichever branch ran.
    if (onResult)
        onResult();
}

bool TFHistory::eventFilter(QObject* o, QEvent* e)
{
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        // Keys handled here return true, so the line edit never sees them.
        if (o == m_pageEdit) {
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                goToPage();
                return true;
            }
            if (k->key() == Qt::Key_PageDown) {
                next();
                return true;
            }
            if (k->key() == Qt::Key_PageUp) {
                prev();
                return true;
            }
        } else if (o == m_grid) {
            // On the grid, Copy copies the selected row's fields, and Left and Right turn the page
            // instead of moving between columns.
            if (k->matches(QKeySequence::Copy)) {
                copyRow();
                return true;
            }
            if (k->key() == Qt::Key_Right) {
                next();
                return true;
            }
            if (k->key() == Qt::Key_Left) {
                prev();
                return true;
            }
        }
    }
    return QDialog::eventFilter(o, e);
}

void TFHistory::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        return; // Enter never closes the window
    // Every other key, Escape included, keeps QDialog's own handling.
    QDialog::keyPressEvent(e);
}

} // namespace ui
