/*
 * Implements the settings dialog and two helper dialogs that share one in-memory VAN table.
 * TFSET01 builds a fixed-geometry form. load() fills its bound controls (m_bindings) from a copy
 * of the setup values, and save() writes them back. The VAN rows are copied into m_rm, shown in
 * the grid and the detail boxes, and edited there. TFDown and TFAddVAN get the TFSET01 by
 * reference, check duplicates through it, add or overwrite rows of RM(), and select the new row
 * before accepting. Only save() writes anything to the setup or VAN storage; when the dialog
 * finishes, the setup is reloaded and the device is closed, then reset after a delay.
 */
#include "SettingsWindow.h"

#include "PasswordWindows.h"
#include "Skin.h"
#include "common/files.h"
#include "common/ini.h"
#include "common/sysinfo.h"
#include "common/text.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace ui {

namespace {

// Window heights for the two modes. At 456 the window ends just below the button strip (404 + 44 =
// 448), so the VAN table at y 452 and the note below it fall outside. At 636 it reaches past the
// note's bottom edge at 606 + 22 = 628.
constexpr int kSingleHeight = 456;
constexpr int kMultiHeight = 636;
// Root selector that Reg() hands to common::RegReadString.
constexpr int kRegCurrentUser = 2;

// Body of the warning that duplicate() shows: a heading, a line of 20 spaces, then the text, with
// each line ended by "\n\r".
QString Duplicate()
{
    return QStringLiteral("= 가맹점 정보 오류 =\n\r") + QString(20, QLatin1Char(' ')) +
           QStringLiteral("\n\r  이미 다운로드 된  \n\r 단말기 번호입니다. ");
}

// Reads the string value `name` under `key` through common::RegReadString with the kRegCurrentUser
// root; download() uses it to fill the fields of the downloaded merchant row.
std::string Reg(const std::string& key, const char* name)
{
    return common::RegReadString(kRegCurrentUser, key, name);
}

} // namespace

// ---- TMyComboBox ----

TMyComboBox::TMyComboBox(const char* name, QWidget* parent) : QComboBox(parent)
{
    setObjectName(QString::fromLatin1(name));
}

// Replaces all items. ItemValues runs parallel to the shown items, so combo index i maps to
// ItemValues[i]. With no values, the item texts themselves are stored, as for the speed lists.
void TMyComboBox::setItems(const QStringList& items, const QStringList& values)
{
    clear();
    addItems(items);
    ItemValues = values.isEmpty() ? items : values;
}

// An unknown value still moves the selection to item 0, so a later value() returns item 0's value;
// e.g. an empty DISP_YN would be saved back as "Y".
bool TMyComboBox::SelectValue(const QString& value)
{
    const auto i = ItemValues.indexOf(value);
    setCurrentIndex(i < 0 ? 0 : static_cast<int>(i));
    return i >= 0;
}

// Returns an empty string when nothing is selected (index -1 on an empty box) or when the index
// has no stored value.
QString TMyComboBox::value() const
{
    const int i = currentIndex();
    return i >= 0 && i < ItemValues.size() ? ItemValues[i] : QString();
}

// ---- the settings controls, each bound to one setting ----

struct TFSET01::Binding
{
    // kind sets how load() and save() map between the stored string and the widget: Combo and Port
    // store ItemValues, CheckYes stores "Y" when checked, CheckNo stores "N" when checked, and
    // Edit stores the text.
    enum Kind { Combo, Port, CheckNo, CheckYes, Edit } kind;
    const char* name;
    // Pointer to the SetupValues field behind this control; load() applies it to a copy of the
    // setup, save() to the live setup under Write().
    std::string config::SetupValues::*member;
    QWidget* widget = nullptr;
};

TFSET01::TFSET01(config::TGV& gv, SettingsServices services, QWidget* parent)
    : QDialog(parent), m_gv(gv), m_svc(std::move(services))
{
    setObjectName(QStringLiteral("TFSET01"));
    setWindowTitle(QStringLiteral("환경 설정 "));
    // An edit box being typed in is light blue.
    setStyleSheet(QStringLiteral("QLineEdit:focus{background:rgb(207,222,239);}"));
    // build() must run before load(), because load() walks m_bindings, which build() fills, and
    // finds controls by the object names build() gives them.
    build();
    load();
    // Closing without saving: both files are the truth again, and the
    // terminal is reopened with what they say.
    QObject::connect(this, &QDialog::finished, this, [this] {
        m_gv.ReloadSetup();
        if (m_svc.closeDevice)
            m_svc.closeDevice();
        // The reset is queued 500 ms later with qApp as the context, so it still runs after this
        // dialog has closed or been destroyed.
        if (m_svc.resetDevice)
            QTimer::singleShot(500, qApp, m_svc.resetDevice);
    });
}

TFSET01::~TFSET01() = default;

// Uses the injected message service when set; otherwise shows a Qt box parented to this window, a
// warning for 'w' and information for any other kind. The const_cast only supplies a non-const
// parent from this const method.
void TFSET01::message(char kind, const QString& text) const
{
    if (m_svc.message) {
        m_svc.message(kind, text);
        return;
    }
    if (kind == 'w')
        QMessageBox::warning(const_cast<TFSET01*>(this), windowTitle(), text);
    else
        QMessageBox::information(const_cast<TFSET01*>(this), windowTitle(), text);
}

// Only a Yes answer counts as consent; any other button, or closing the box, returns false.
bool TFSET01::ask(const QString& text) const
{
    if (m_svc.ask)
        return m_svc.ask(text);
    return QMessageBox::question(const_cast<TFSET01*>(this), windowTitle(), text) == QMessageBox::Yes;
}

void TFSET01::build()
{
    using S = config::SetupValues;
    // Only the width is fixed here; modeChanged() sets the height. Every block below uses absolute
    // geometry, so moving a block means revisiting kSingleHeight and kMultiHeight.
    setFixedWidth(640);
    auto* top = new QWidget(this);
    top->setGeometry(0, 0, 640, 250);
    auto* grid = new QGridLayout(top);
    grid->setContentsMargins(10, 8, 10, 4);
    grid->setVerticalSpacing(3);
    int row = 0, col = 0;
    // Puts caption and control into the next label/control column pair, three pairs per row: the
    // fourth control lands in row 1, grid columns 0 and 1.
    auto place = [&](const QString& caption, QWidget* w) {
        grid->addWidget(new QLabel(caption, top), row, col * 2);
        grid->addWidget(w, row, col * 2 + 1);
        if (++col == 3) {
            col = 0;
            ++row;
        }
    };
    // Creates a bound TMyComboBox and registers it. The name doubles as the object name that
    // control<T>() looks up later.
    auto combo = [&](const char* name, const QString& caption, QStringList items, QStringList values,
                     std::string S::*member, Binding::Kind kind = Binding::Combo) {
        auto* c = new TMyComboBox(name, top);
        c->setItems(items, values);
        place(caption, c);
        m_bindings.push_back({kind, name, member, c});
        return c;
    };
    // The caption may be empty; the check box still takes a whole pair of columns.
    auto check = [&](const char* name, const QString& caption, const QString& text, std::string S::*member,
                     Binding::Kind kind) {
        auto* c = new QCheckBox(text, top);
        c->setObjectName(QString::fromLatin1(name));
        place(caption, c);
        m_bindings.push_back({kind, name, member, c});
        return c;
    };
    auto edit = [&](const char* name, const QString& caption, int max, std::string S::*member) {
        auto* e = new QLineEdit(top);
        e->setObjectName(QString::fromLatin1(name));
        e->setMaxLength(max);
        place(caption, e);
        m_bindings.push_back({Binding::Edit, name, member, e});
        return e;
    };
    const QStringList speeds = {QStringLiteral("9600"), QStringLiteral("38400"), QStringLiteral("57600"),
                                QStringLiteral("115200")};
    const QStringList noYes = {QStringLiteral("사용안함"), QStringLiteral("사용함")};
    const QStringList nY = {QStringLiteral("N"), QStringLiteral("Y")};
    // Port combos start empty; load() gives them the serial ports present.
    auto* padPort = combo("CB_PAD_PORT", QStringLiteral("단말기연결"), {}, {}, &S::PAD_PORT, Binding::Port);
    // The box is labelled "not used", so CheckNo stores "N" in PAD_YN when it is checked and "Y"
    // when it is not.
    auto* padYn = check("CB_PAD_YN", {}, QStringLiteral("사용안함"), &S::PAD_YN, Binding::CheckNo);
    combo("CB_PAD_SPEED", QStringLiteral("단말기속도"), speeds, {}, &S::PAD_SPEED);
    // Shows the words for off and on but stores "N" and "Y"; modeChanged() tests this value for
    // "Y".
    auto* multi = combo("CB_MULTI", QStringLiteral("멀티TID"), noYes, nY, &S::MULTI_YN);
    combo("CB_DSCYN", QStringLiteral("전자서명"),
          {QStringLiteral("사용안함"), QStringLiteral("터치서명"), QStringLiteral("동글서명")},
          {QStringLiteral("N"), QStringLiteral("D"), QStringLiteral("Y")}, &S::DSC_YN);
    auto* receive = combo("CB_RECEIVE", QStringLiteral("응답전문"),
                          {QStringLiteral("OrvantisR"), QStringLiteral("Orvantis2")}, {}, &S::RECEIVE_TYPE);
    combo("CB_PRINT", QStringLiteral("PEXA출력"), noYes, nY, &S::SLIP_YN);
    auto* prtPort = combo("CB_PRT_PORT", QStringLiteral("프린터"), {}, {}, &S::PRT_PORT, Binding::Port);
    auto* prtYn = check("CB_PRT_YN", {}, QStringLiteral("사용안함"), &S::PRT_YN, Binding::CheckNo);
    combo("CB_PRT_SPEED", QStringLiteral("프린터속도"), speeds, {}, &S::PRT_SPEED);
    auto* charset = combo("CB_CHARSET", QStringLiteral("문자셋"),
                          {QStringLiteral("EUC-KR"), QStringLiteral("UTF-8")}, {}, &S::CHARSET);
    combo("CB_NOCVM", QStringLiteral("NoCVM\n(5만원이하)"),
          {QStringLiteral("무서명"), QStringLiteral("서명")}, {}, &S::NOCVM_YN);
    auto* quick = combo("CB_QUICKPASS", QStringLiteral("QuickPass"), noYes, nY, &S::QUICKPASS_YN);
    edit("EDT_SCMC", QStringLiteral("가맹점구분자"), 10, &S::SCMC_CD);
    auto* tit = check("CB_TIT_YN", QStringLiteral("TIT(수동)"), QStringLiteral("사용"), &S::TIT_YN,
                      Binding::CheckYes);
    auto* waitUnlock = check("CB_TIT_WAIT_UNLOCK_YN", {}, QStringLiteral("대기 Unlock"),
                             &S::TIT_WAIT_UNLOCK_YN, Binding::CheckYes);
    waitUnlock->setToolTip(QStringLiteral(
        "체크할 경우 대기 중 일 경우 리더기에 카드를 넣어도 리더기가 Locking을 하지 않습니다."));
    auto* readUnlock = check("CB_TIT_READ_UNLOCK_YN", {}, QStringLiteral("리딩 후 Unlock"),
                             &S::TIT_READ_UNLOCK_YN, Binding::CheckYes);
    readUnlock->setToolTip(
        QStringLiteral("체크 할 경우 카드 리딩 완료 후 자동으로 리더기에서 잠금 해제 합니다. "));
    auto* motor = check("CB_MOTOR_YN", QStringLiteral("TIT(모터)"), QStringLiteral("사용"), &S::TIT_MOTOR_YN,
                        Binding::CheckYes);
    check("CB_CARDOUT", QStringLiteral("TIT(공통)"), QStringLiteral("수동배출"), &S::TIT_MOUT_YN,
          Binding::CheckYes);
    auto* ed907 =
        check("CB_907_YN", QStringLiteral("ED-907"), QStringLiteral("사용"), &S::ED907_YN, Binding::CheckYes);
    edit("ET_HTTP", QStringLiteral("HTTP PORT"), 10, &S::HTTP_PORT);
    // Kept in the window but not shown.
    auto* disp = new TMyComboBox("CB_DISP_YN", top);
    // These hidden combos are bound like the visible ones, so load() and save() still round-trip
    // their setup values. For disp and fallback, "Y" sits at index 0 and is the fallback for an
    // unknown value.
    disp->setItems({QStringLiteral("사용함"), QStringLiteral("사용안함")},
                   {QStringLiteral("Y"), QStringLiteral("N")});
    disp->hide();
    m_bindings.push_back({Binding::Combo, "CB_DISP_YN", &S::DISP_YN, disp});
    auto* fallback = new TMyComboBox("CB_FALLBACK", top);
    fallback->setItems({QStringLiteral("사용함"), QStringLiteral("사용안함")},
                       {QStringLiteral("Y"), QStringLiteral("N")});
    fallback->hide();
    m_bindings.push_back({Binding::Combo, "CB_FALLBACK", &S::FALLBACK, fallback});
    auto* ble = new TMyComboBox("CB_BLE", top);
    ble->setItems(noYes, nY);
    ble->hide();
    m_bindings.push_back({Binding::Combo, "CB_BLE", &S::BLE_YN, ble});

    // Enabling the port boxes and the reader models that exclude each other.
    QObject::connect(padYn, &QCheckBox::toggled, padPort, [padPort](bool on) { padPort->setEnabled(!on); });
    // A port box is disabled while its "not used" box is checked. load() also sets this directly,
    // because toggled fires only when the state changes.
    QObject::connect(prtYn, &QCheckBox::toggled, prtPort, [prtPort](bool on) { prtPort->setEnabled(!on); });
    // Checking ED-907 clears both TIT boxes and both unlock options. Checking TIT manual or TIT
    // motor clears only ED-907 and the other one of that pair, leaving the unlock options.
    // Unchecking does nothing, and the false toggles that these clears emit stop at the `if (on)`
    // tests.
    QObject::connect(ed907, &QCheckBox::toggled, this, [=](bool on) {
        if (on)
            for (QCheckBox* c : {tit, motor, waitUnlock, readUnlock})
                c->setChecked(false);
    });
    QObject::connect(tit, &QCheckBox::toggled, this, [=](bool on) {
        if (on)
            for (QCheckBox* c : {ed907, motor})
                c->setChecked(false);
    });
    QObject::connect(motor, &QCheckBox::toggled, this, [=](bool on) {
        if (on)
            for (QCheckBox* c : {ed907, tit})
                c->setChecked(false);
    });
    // activated fires on user selection only, not on SelectValue() in load(), so load() calls
    // modeChanged() itself. modeChanged() reads only CB_MULTI, whichever of these boxes changed.
    for (QComboBox* c : std::initializer_list<QComboBox*>{multi, receive, charset, quick, disp, ble})
        QObject::connect(c, &QComboBox::activated, this, [this] { modeChanged(); });

    // Detail boxes of the current VAN row.
    auto* detail = new QGroupBox(this);
    // The detail group sits between the top form (height 250) and the button strip at y 404.
    detail->setGeometry(10, 250, 620, 150);
    auto* dg = new QGridLayout(detail);
    dg->setVerticalSpacing(2);
    struct Box
    {
        const char* name;
        const char* caption;
        bool editable;
    };
    // Only the IP and port are editable. detailEdited() copies them, and EDT_VANRATE, back into
    // the current row; the other boxes just mirror the row.
    const Box boxes[] = {{"EDT_VAN", "VAN", false},          {"EDT_TID", "터미널 ID", false},
                         {"EDT_NAME", "가맹점명", false},    {"EDT_OWNER", "대표자명", false},
                         {"EDT_BUSID", "사업자번호", false}, {"EDT_TELNO", "전화번호", false},
                         {"EDT_ADDR", "주    소", false},    {"EDT_VAN_IP", "신용 IP/PORT", true},
                         {"EDT_VAN_PORT", "", true}};
    int i = 0;
    for (const Box& b : boxes) {
        auto* e = new QLineEdit(detail);
        e->setObjectName(QString::fromLatin1(b.name));
        e->setReadOnly(!b.editable);
        if (std::string(b.name) == "EDT_BUSID")
            e->setInputMask(QStringLiteral("999-99-99999;_"));
        // Nine boxes, three per row: box i goes to row i/3, columns (i%3)*2 and (i%3)*2+1.
        // EDT_VAN_IP (i = 7) lands in row 2, columns 2 and 3, which leaves row 3 free for the TCP
        // box and the share box.
        dg->addWidget(new QLabel(QString::fromUtf8(b.caption), detail), i / 3, (i % 3) * 2);
        dg->addWidget(e, i / 3, (i % 3) * 2 + 1);
        QObject::connect(e, &QLineEdit::textChanged, this, [this, e] { detailEdited(e); });
        ++i;
    }
    auto* tcpBox = new QCheckBox(QStringLiteral("전용선"), detail);
    tcpBox->setObjectName(QStringLiteral("CB_TCP"));
    dg->addWidget(tcpBox, 3, 0, 1, 2);
    // clicked, unlike toggled, is not emitted by setChecked(). So when setCurrent() fills the box,
    // TCP_YN is not written back; only a user click changes the current row.
    QObject::connect(tcpBox, &QCheckBox::clicked, this, [this](bool on) {
        if (m_cur >= 0 && m_cur < static_cast<int>(m_rm.size()))
            m_rm[static_cast<size_t>(m_cur)].TCP_YN = on ? "Y" : "N";
        refreshGrid();
    });
    // Share-count box; modeChanged() shows it only in multi mode.
    m_shareBox = new QWidget(detail);
    auto* sl = new QHBoxLayout(m_shareBox);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->addWidget(new QLabel(QStringLiteral("승인횟수(비율)"), m_shareBox));
    auto* rate = new QLineEdit(m_shareBox);
    rate->setObjectName(QStringLiteral("EDT_VANRATE"));
    // At most two characters for the share count.
    rate->setMaxLength(2);
    sl->addWidget(rate);
    QObject::connect(rate, &QLineEdit::textChanged, this, [this, rate] { detailEdited(rate); });
    dg->addWidget(m_shareBox, 3, 2, 1, 2);

    // Buttons.
    auto* buttons = new QWidget(this);
    buttons->setGeometry(10, 404, 620, 44);
    auto* bl = new QHBoxLayout(buttons);
    // autoDefault is off so that Enter in an edit box does not press a dialog button.
    auto button = [&](const char* name, const QString& text, std::function<void()> f) {
        auto* b = new QPushButton(text, buttons);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        bl->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, this, std::move(f));
        return b;
    };
    button("BT_SAVE", QStringLiteral("저  장"), [this] { save(); });
    button("BT_DOWN", QStringLiteral("가맹점 다운로드"), [this] { openDownload(); });
    auto* multiButton = button("BT_MULTI", QStringLiteral("멀티밴 등록"), [this] { openAddVan(); });
    // The multi-VAN button shows only when DISP_MULBT_YN is "Y", checked once at build time.
    multiButton->setVisible(m_gv.SettingValue("DISP_MULBT_YN") == "Y");
    button("BT_UNIONPAY", QStringLiteral("은련 핀다운로드"), [this] {
        if (m_svc.unionPayPinDownload)
            m_svc.unionPayPinDownload();
    });
    button("BT_CHPASS", QStringLiteral("비밀번호 변경"), [this] {
        // The password dialog runs modally on the stack and is gone when exec() returns.
        TFChPass ch(m_gv, this);
        ch.exec();
    });
    // reject() finishes the dialog, which runs the finished handler set in the constructor.
    button("BT_EXIT", QStringLiteral("닫  기"), [this] { reject(); });

    // The VAN table.
    m_grid = new QTableWidget(this);
    m_grid->setObjectName(QStringLiteral("DBGrid1"));
    m_grid->setGeometry(10, 452, 620, 150);
    // Nine columns, in the order refreshGrid() fills them; column 4, the phone number, is filled
    // but hidden.
    m_grid->setColumnCount(9);
    m_grid->setHorizontalHeaderLabels(
        {QStringLiteral("가맹점명"), QStringLiteral("VAN"), QStringLiteral("TID"), QStringLiteral("사업번호"),
         QStringLiteral("전화번호"), QStringLiteral("대표자"), QStringLiteral("IP"), QStringLiteral("PORT"),
         QStringLiteral("승인횟수")});
    m_grid->setColumnHidden(4, true);
    // Read-only, one whole row at a time: a single click shows the row in the detail boxes, a
    // double click asks whether to delete it.
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->setAlternatingRowColors(true);
    m_grid->setStyleSheet(
        QStringLiteral("QTableWidget{background:#fbfbfb;alternate-background-color:#dcebfa;}"));
    m_grid->verticalHeader()->hide();
    m_grid->horizontalHeader()->setStretchLastSection(true);
    QObject::connect(m_grid, &QTableWidget::cellClicked, this, [this](int r, int) { setCurrent(r); });
    QObject::connect(m_grid, &QTableWidget::cellDoubleClicked, this, [this](int r, int) {
        setCurrent(r);
        deleteCurrent();
    });
    auto* note = new QLabel(
        QStringLiteral("* 가맹점 정보를 삭제하시려면 삭제할 가맹점을 더블클릭을 하시기 바랍니다. "), this);
    note->setGeometry(10, 606, 620, 22);
}

// Fills each bound control from a copy of the setup, then copies VAN rows 1..ShopCount() into
// m_rm, draws them, selects row 0 and finally applies the multi mode to the window.
void TFSET01::load()
{
    m_filling = true;
    // Ports come from the listPorts service when it is set, otherwise from
    // common::ListSerialPorts.
    std::vector<std::string> ports = m_svc.listPorts ? m_svc.listPorts() : [] {
        std::vector<std::string> list;
        common::ListSerialPorts(list);
        return list;
    }();
    const config::SetupValues s = m_gv.SetupCopy();
    // Remembers the HTTP port as loaded, so that save() restarts the server only when it changed.
    m_httpPort = s.HTTP_PORT;
    for (Binding& b : m_bindings) {
        const QString v = Q(s.*b.member);
        switch (b.kind) {
        case Binding::Port: {
            auto* c = static_cast<TMyComboBox*>(b.widget);
            QStringList items;
            for (const auto& p : ports)
                items << QString::fromStdString(p);
            // A port that is set but no longer present stays selected, marked missing.
            QStringList values = items;
            // e.g. stored "7" with ports "1" and "3" present gives items "1", "3", "7 (없음)" with
            // values "1", "3", "7", so saving without touching the box writes "7" back.
            if (!v.isEmpty() && !items.contains(v)) {
                items << v + QStringLiteral(" (없음)");
                values << v;
            }
            c->setItems(items, values);
            // An empty stored value matches no item, so item 0, the first port present, is
            // selected.
            c->SelectValue(v);
            break;
        }
        case Binding::Combo:
            static_cast<TMyComboBox*>(b.widget)->SelectValue(v);
            break;
        case Binding::CheckNo:
            static_cast<QCheckBox*>(b.widget)->setChecked(v == QStringLiteral("N"));
            break;
        case Binding::CheckYes:
            static_cast<QCheckBox*>(b.widget)->setChecked(v == QStringLiteral("Y"));
            break;
        case Binding::Edit:
            static_cast<QLineEdit*>(b.widget)->setText(v);
            break;
        }
    }
    control<QComboBox>("CB_PAD_PORT")->setEnabled(!control<QCheckBox>("CB_PAD_YN")->isChecked());
    control<QComboBox>("CB_PRT_PORT")->setEnabled(!control<QCheckBox>("CB_PRT_YN")->isChecked());
    m_rm.clear();
    // Storage rows are numbered from 1 and m_rm from 0; save() writes m_rm[i] back to slot i+1.
    const int count = m_gv.ShopCount();
    for (int n = 1; n <= count; ++n)
        m_rm.push_back(m_gv.ShopRowCopy(n));
    m_filling = false;
    refreshGrid();
    setCurrent(m_rm.empty() ? -1 : 0);
    modeChanged();
}

// Writes MULTI_YN into the global settings at once, before any save, because TFDown::download()
// reads it there to decide whether to append a row. Leaving multi mode hides the share box,
// shrinks the window and reselects row 0.
void TFSET01::modeChanged()
{
    const bool multi = control<TMyComboBox>("CB_MULTI")->value() == QStringLiteral("Y");
    m_gv.SetSetting("MULTI_YN", multi ? "Y" : "N");
    setFixedHeight(multi ? kMultiHeight : kSingleHeight);
    m_shareBox->setVisible(multi);
    if (!multi)
        setCurrent(m_rm.empty() ? -1 : 0);
}

// Rebuilds every cell from m_rm with new items each time, then reselects m_cur if it is still a
// valid row.
void TFSET01::refreshGrid()
{
    m_grid->setRowCount(static_cast<int>(m_rm.size()));
    int r = 0;
    for (const config::VanRow& row : m_rm) {
        const std::string* cells[] = {&row.NAME,  &row.VAN,    &row.TID,      &row.BUSID,   &row.TELNO,
                                      &row.OWNER, &row.VAN_IP, &row.VAN_PORT, &row.VAN_RATE};
        for (int c = 0; c < 9; ++c)
            m_grid->setItem(r, c, new QTableWidgetItem(Q(*cells[c])));
        ++r;
    }
    if (m_cur >= 0 && m_cur < m_grid->rowCount())
        m_grid->selectRow(m_cur);
}

// A row out of range, including -1 for an empty table, shows an empty VanRow and selects nothing
// in the grid, yet m_cur still takes the given value.
void TFSET01::setCurrent(int row)
{
    m_cur = row;
    const config::VanRow empty;
    const config::VanRow& r =
        row >= 0 && row < static_cast<int>(m_rm.size()) ? m_rm[static_cast<size_t>(row)] : empty;
    // Filling the boxes writes the same values back: harmless, as the original does.
    m_filling = true;
    control<QLineEdit>("EDT_VAN")->setText(Q(r.VAN));
    control<QLineEdit>("EDT_TID")->setText(Q(r.TID));
    control<QLineEdit>("EDT_NAME")->setText(Q(r.NAME));
    control<QLineEdit>("EDT_OWNER")->setText(Q(r.OWNER));
    control<QLineEdit>("EDT_BUSID")->setText(Q(r.BUSID));
    control<QLineEdit>("EDT_TELNO")->setText(Q(r.TELNO));
    control<QLineEdit>("EDT_ADDR")->setText(Q(r.ADDR));
    control<QLineEdit>("EDT_VAN_IP")->setText(Q(r.VAN_IP));
    control<QLineEdit>("EDT_VAN_PORT")->setText(Q(r.VAN_PORT));
    control<QLineEdit>("EDT_VANRATE")->setText(Q(r.VAN_RATE));
    control<QCheckBox>("CB_TCP")->setChecked(r.TCP_YN == "Y");
    // m_filling is cleared only after all the boxes are set, so detailEdited() ignores every
    // textChanged these setText calls emit.
    m_filling = false;
    if (row >= 0 && row < m_grid->rowCount())
        m_grid->selectRow(row);
}

// Ignores edits while boxes are being filled or when no valid row is current. e.g. typing "9000"
// into EDT_VAN_PORT sets VAN_PORT of m_rm[m_cur] to "9000" and redraws the grid.
void TFSET01::detailEdited(QLineEdit* e)
{
    if (m_filling || m_cur < 0 || m_cur >= static_cast<int>(m_rm.size()))
        return;
    config::VanRow& r = m_rm[static_cast<size_t>(m_cur)];
    const QString name = e->objectName();
    const std::string text = Cp(name == QStringLiteral("EDT_BUSID")
                                    ? e->text().remove(QLatin1Char('-')).remove(QLatin1Char('_')).trimmed()
                                    : e->text());
    if (name == QStringLiteral("EDT_VAN_IP"))
        r.VAN_IP = text;
    else if (name == QStringLiteral("EDT_VAN_PORT"))
        r.VAN_PORT = text;
    else if (name == QStringLiteral("EDT_VANRATE"))
        r.VAN_RATE = text;
    else
        return; // the other boxes are display only
    refreshGrid();
}

// Asks for confirmation, naming the row's name, VAN and TID. On Yes it erases the row and selects
// row 0, or -1 when the table is now empty.
void TFSET01::deleteCurrent()
{
    if (m_cur < 0 || m_cur >= static_cast<int>(m_rm.size()))
        return;
    const config::VanRow& r = m_rm[static_cast<size_t>(m_cur)];
    const QString text = QStringLiteral("= 가맹점 정보 삭제 =\n\r") + QString(20, QLatin1Char(' ')) +
                         QStringLiteral("\n\r[") + Q(r.NAME) + QStringLiteral(" - ") + Q(r.VAN) +
                         QLatin1Char('/') + Q(r.TID) +
                         QStringLiteral("] 가맹점 정보를\n\r삭제하시겠습니까 ?");
    if (!ask(text))
        return;
    m_rm.erase(m_rm.begin() + m_cur);
    refreshGrid();
    setCurrent(m_rm.empty() ? -1 : 0);
}

// Trims only the given tid, not the stored TIDs, and compares the VAN exactly. Both add paths
// store TIDs trimmed, so they compare alike. The warning is shown here; callers only return.
bool TFSET01::duplicate(const std::string& van, const std::string& tid)
{
    const std::string t = common::Trim(tid);
    for (const config::VanRow& r : m_rm) {
        if (r.VAN == van && r.TID == t) {
            message('w', Duplicate());
            return true;
        }
    }
    return false;
}

void TFSET01::save()
{
    // The VAN table holds ten rows: more are refused, nothing is written.
    if (m_rm.size() > static_cast<size_t>(config::kMaxShop)) {
        message('w', QStringLiteral("가맹점은 %1개까지 등록할 수 있습니다.").arg(config::kMaxShop));
        return;
    }
    std::string httpPort;
    {
        // The Write() handle lives until the closing brace, so all bound fields and SHOP_COUNT are
        // set through one handle, which is gone before restartHttp() and SaveSetup() run.
        auto s = m_gv.Setup().Write();
        for (const Binding& b : m_bindings) {
            // The member pointer picks the field, e.g. for CB_PAD_YN this is the PAD_YN of the
            // live setup.
            std::string& v = (*s).*b.member;
            switch (b.kind) {
            case Binding::Port:
            case Binding::Combo:
                v = Cp(static_cast<TMyComboBox*>(b.widget)->value());
                break;
            case Binding::CheckNo:
                v = static_cast<QCheckBox*>(b.widget)->isChecked() ? "N" : "Y";
                break;
            case Binding::CheckYes:
                v = static_cast<QCheckBox*>(b.widget)->isChecked() ? "Y" : "N";
                break;
            case Binding::Edit:
                v = Cp(static_cast<QLineEdit*>(b.widget)->text());
                break;
            }
        }
        s->SHOP_COUNT = std::to_string(m_rm.size());
        httpPort = s->HTTP_PORT;
    }
    // m_httpPort is updated only when a restart happened, so with no restartHttp service each
    // later save compares against the loaded port again.
    if (httpPort != m_httpPort && m_svc.restartHttp) {
        m_svc.restartHttp();
        m_httpPort = httpPort;
    }
    m_gv.SaveSetup();
    const std::string count = std::to_string(m_rm.size());
    // The VAN storage is cleared and refilled from m_rm. SHOP_COUNT is set again after CLEAR_SHOP
    // and before SAVE_SHOP writes the rows.
    m_gv.CLEAR_SHOP();
    {
        m_gv.Setup().Write()->SHOP_COUNT = count;
        auto rows = m_gv.Vans().Write();
        for (size_t i = 0; i < m_rm.size(); ++i) {
            // Each slot keeps the UseCount it already holds; only the other fields come from m_rm.
            const int use = (*rows)[i + 1].UseCount;
            (*rows)[i + 1] = m_rm[i];
            (*rows)[i + 1].UseCount = use;
        }
    }
    m_gv.SAVE_SHOP();
    message('i', QStringLiteral("저장 하였습니다 ! "));
}

// Hides this window while TFDown runs modally under the same parent, then shows it again and
// redraws the grid. download() selects the new row itself; row 0 is chosen here only when no row
// was current.
void TFSET01::openDownload()
{
    hide();
    TFDown down(*this, parentWidget());
    down.exec();
    show();
    refreshGrid();
    setCurrent(m_cur < 0 && !m_rm.empty() ? 0 : m_cur);
}

// A multi-VAN entry copies merchant data from an existing row, so at least one row is required.
// The current row, or row 0 when m_cur is -1, prefills the dialog.
void TFSET01::openAddVan()
{
    if (m_rm.empty()) {
        message('i', QStringLiteral("기본 가맹점 정보가 수신 되어야 멀티밴 등록이 가능 합니다."));
        return;
    }
    hide();
    TFAddVAN add(*this, m_rm[static_cast<size_t>(std::max(0, m_cur))], parentWidget());
    add.exec();
    show();
    refreshGrid();
    setCurrent(m_cur);
}

// ---- TFDown ----

TFDown::TFDown(TFSET01& settings, QWidget* parent) : QDialog(parent), m_set(settings)
{
    setObjectName(QStringLiteral("TFDown"));
    setWindowTitle(QStringLiteral("단말기 정보 DownLoad"));
    auto* grid = new QGridLayout(this);
    auto edit = [&](const char* name, const QString& caption, int max, int row, bool visible = true) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        // A max of 0 keeps the default length, as for the host field.
        if (max > 0)
            e->setMaxLength(max);
        auto* l = new QLabel(caption, this);
        grid->addWidget(l, row, 0);
        grid->addWidget(e, row, 1);
        l->setVisible(visible);
        e->setVisible(visible);
        return e;
    };
    // Index 0 is live and 1 is test; the same index goes to setMode().
    gb = new QComboBox(this);
    gb->setObjectName(QStringLiteral("CB_GB"));
    gb->addItems({QStringLiteral("실거래 설정"), QStringLiteral("테스트 설정 ")});
    grid->addWidget(new QLabel(QStringLiteral("구 분"), this), 0, 0);
    grid->addWidget(gb, 0, 1);
    id = edit("EDT_ID", QStringLiteral("사업자 번호 "), 10, 1);
    pass = edit("EDT_PASS", QStringLiteral("단말기 번호"), 8, 2);
    tel = edit("EDT_TEL", QStringLiteral("가맹점 TEL"), 14, 3);
    tel->setPlaceholderText(QStringLiteral("(예:123.1234)"));
    // Host, port and vendor code are hidden, but download() still reads them.
    downIp = edit("EDT_DOWNIP", QStringLiteral("DOWN IP"), 0, 4, false);
    downPort = edit("EDT_DOWNPORT", QStringLiteral("DOWN PORT"), 5, 5, false);
    dcd = edit("EDT_DCD", QStringLiteral("POS 업체코드"), 6, 6, false);
    m_mess = new QLabel(this);
    m_mess->setObjectName(QStringLiteral("Pan_Mess1"));
    m_mess->setAlignment(Qt::AlignCenter);
    m_mess->hide();
    grid->addWidget(m_mess, 7, 0, 1, 2);
    auto* bl = new QHBoxLayout();
    auto* down = new QPushButton(QStringLiteral("다운로드"), this);
    down->setObjectName(QStringLiteral("BT_DOWN"));
    down->setAutoDefault(false);
    auto* exit = new QPushButton(QStringLiteral("닫  기"), this);
    exit->setObjectName(QStringLiteral("BT_EXIT"));
    exit->setAutoDefault(false);
    bl->addWidget(down);
    bl->addWidget(exit);
    grid->addLayout(bl, 8, 0, 1, 2);
    QObject::connect(down, &QPushButton::clicked, this, [this] { download(); });
    QObject::connect(exit, &QPushButton::clicked, this, &QDialog::reject);
    QObject::connect(gb, &QComboBox::activated, this, [this](int i) { setMode(i); });

    // Opening shows the stored host; the mode's host replaces it only when
    // none is stored or the mode is changed.
    gb->setCurrentIndex(0);
    // setMode(0) first clears the fields and fills in the live host. A stored DOWNIP then replaces
    // host and port, but only when it is not blank; DOWNPORT is taken as it is, even when empty.
    setMode(0);
    const config::SetupValues s = m_set.gv().SetupCopy();
    if (!common::Trim(s.DOWNIP).empty()) {
        downIp->setText(Q(s.DOWNIP));
        downPort->setText(Q(s.DOWNPORT));
    }
}

// Reads the host keys from the SETUP section of OptionIni; the port defaults to "4110" when its
// key is missing. Each mode change also clears the business number, terminal number and phone.
void TFDown::setMode(int mode)
{
    // The download hosts are settings; none is built in.
    const std::string& ini = m_set.gv().OptionIni;
    const char* ipKey = mode == 0 ? "DOWN_LIVE_IP" : "DOWN_TEST_IP";
    const char* portKey = mode == 0 ? "DOWN_LIVE_PORT" : "DOWN_TEST_PORT";
    downIp->setText(Q(common::IniReadString("SETUP", ipKey, ini, "")));
    downPort->setText(Q(common::IniReadString("SETUP", portKey, ini, "4110")));
    dcd->setText(QStringLiteral("1000"));
    id->clear();
    pass->clear();
    tel->clear();
}

void TFDown::download()
{
    // The terminal number field serves as the TID. It is trimmed and checked against RM under the
    // fixed VAN code before any network call.
    const std::string tid = common::Trim(Cp(pass->text()));
    if (m_set.duplicate("PEXA", tid))
        return;
    const std::string host = common::Trim(Cp(downIp->text()));
    if (host.empty()) {
        m_set.message('w',
                      QStringLiteral("다운로드 서버가 설정되지 않았습니다.\r\n환경 설정을 확인해 주세요."));
        return;
    }
    // StrToIntTrim gets 4110 as its fallback argument.
    const int port = common::StrToIntTrim(Cp(downPort->text()), 4110);
    m_mess->setText(QStringLiteral("단말기 정보 수신 중 입니다"));
    m_mess->show();
    // repaint() draws the message now, because the download call below runs on this thread and the
    // event loop does not run until it returns.
    m_mess->repaint();
    // Without a downShop service the result is an error, reported like a failed download.
    common::Expected<std::string> r =
        m_set.services().downShop
            ? m_set.services().downShop(Cp(id->text()), tid, Cp(dcd->text()), Cp(tel->text()), host, port)
            : common::Expected<std::string>(common::unexpected("no download"));
    m_mess->hide();
    if (!r) {
        m_set.message('w', QStringLiteral("PEXA 통신 오류"));
        return;
    }
    m_set.message('i', QStringLiteral("단말정보 수신완료"));
    std::vector<config::VanRow>& rm = m_set.RM();
    const bool multi = m_set.gv().SettingValue("MULTI_YN") == "Y";
    // Multi mode, or an empty table, appends a row. In single mode the downloaded data overwrites
    // the last row, which keeps any field not set below.
    if (multi || rm.empty())
        rm.emplace_back();
    config::VanRow& row = rm.back();
    // The result text r is not used. The row's fields are read through Reg() from values under
    // ShopInfoRegKey + tid + "\\".
    const std::string key = m_set.gv().ShopInfoRegKey + tid + "\\";
    row.TID = common::Trim(Reg(key, "1200"));
    row.BUSID = Reg(key, "1300");
    row.NAME = Reg(key, "1301");
    row.ADDR = Reg(key, "1302");
    row.OWNER = Reg(key, "1303");
    row.TELNO = Reg(key, "1304");
    const std::string host3210 = Reg(key, "3210");
    const size_t slash = host3210.find('/');
    row.VAN_IP = host3210.substr(0, slash);
    row.VAN_PORT = slash == std::string::npos ? std::string() : host3210.substr(slash + 1);
    row.TCP_YN = "N";
    row.VAN = "PEXA";
    row.VAN_RATE = "1";
    // Selects the new row before closing; accept() ends the exec() in openDownload().
    m_set.setCurrent(static_cast<int>(rm.size()) - 1);
    accept();
}

// ---- TFAddVAN ----

TFAddVAN::TFAddVAN(TFSET01& settings, const config::VanRow& from, QWidget* parent)
    : QDialog(parent), m_set(settings)
{
    setObjectName(QStringLiteral("TFAddVAN"));
    setWindowTitle(QStringLiteral("밴추가 등록"));
    auto* grid = new QGridLayout(this);
    van = new QComboBox(this);
    // The VAN choices are a fixed list; save() stores the chosen text as the row's VAN.
    van->setObjectName(QStringLiteral("CB_VAN"));
    van->addItems({QStringLiteral("QUENTR"), QStringLiteral("VEL"), QStringLiteral("KSNET"),
                   QStringLiteral("KOCES"), QStringLiteral("KFTC")});
    grid->addWidget(new QLabel(QStringLiteral("VAN"), this), 0, 0);
    grid->addWidget(van, 0, 1);
    int row = 1;
    auto edit = [&](const char* name, const QString& caption, int max, bool editable,
                    const std::string& value) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        // setMaxLength comes before setText, so a longer prefilled value is cut at the limit; a
        // 25-character name keeps its first 20, and save() stores the cut text.
        e->setMaxLength(max);
        e->setReadOnly(!editable);
        e->setText(Q(value));
        grid->addWidget(new QLabel(caption, this), row, 0);
        grid->addWidget(e, row++, 1);
        return e;
    };
    // Only the TID, IP, port and TCP box are editable; the merchant fields are read-only copies of
    // the source row.
    tid = edit("EDT_TID", QStringLiteral("터미널 ID"), 10, true, from.TID);
    name = edit("EDT_NAME", QStringLiteral("가맹점명"), 20, false, from.NAME);
    owner = edit("EDT_OWNER", QStringLiteral("대표자명"), 10, false, from.OWNER);
    busid = edit("EDT_BUSID", QStringLiteral("사업자번호"), 12, false, from.BUSID);
    telno = edit("EDT_TELNO", QStringLiteral("전화번호"), 14, false, from.TELNO);
    addr = edit("EDT_ADDR", QStringLiteral("주    소"), 60, false, from.ADDR);
    ip = edit("EDT_VAN_IP", QStringLiteral("신용 IP/PORT"), 15, true, from.VAN_IP);
    port = edit("EDT_VAN_PORT", QString(), 15, true, from.VAN_PORT);
    tcp = new QCheckBox(QStringLiteral("TCP"), this);
    tcp->setObjectName(QStringLiteral("CB_TCP"));
    tcp->setChecked(from.TCP_YN == "Y");
    grid->addWidget(tcp, row++, 1);
    auto* bl = new QHBoxLayout();
    auto* saveButton = new QPushButton(QStringLiteral("등  록"), this);
    saveButton->setObjectName(QStringLiteral("BT_SAVE"));
    saveButton->setAutoDefault(false);
    auto* exit = new QPushButton(QStringLiteral("닫  기"), this);
    exit->setObjectName(QStringLiteral("BT_EXIT"));
    exit->setAutoDefault(false);
    bl->addWidget(saveButton);
    bl->addWidget(exit);
    grid->addLayout(bl, row, 0, 1, 2);
    QObject::connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    QObject::connect(exit, &QPushButton::clicked, this, &QDialog::reject);
}

// Rejects a VAN/TID pair already in RM, then appends the new row with share count "1" and selects
// it. The row limit is checked only when TFSET01::save() writes, so more rows can be added here.
void TFAddVAN::save()
{
    const std::string code = Cp(van->currentText());
    if (m_set.duplicate(code, Cp(tid->text())))
        return;
    config::VanRow r;
    r.TID = common::Trim(Cp(tid->text()));
    r.NAME = Cp(name->text());
    r.BUSID = Cp(busid->text());
    r.OWNER = Cp(owner->text());
    r.TELNO = Cp(telno->text());
    r.ADDR = Cp(addr->text());
    r.VAN = code;
    r.VAN_IP = Cp(ip->text());
    r.VAN_PORT = Cp(port->text());
    r.TCP_YN = tcp->isChecked() ? "Y" : "N";
    r.VAN_RATE = "1";
    m_set.RM().push_back(r);
    m_set.setCurrent(static_cast<int>(m_set.RM().size()) - 1);
    accept();
}

} // namespace ui
