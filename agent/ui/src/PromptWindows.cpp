/*
 * Builds the customer prompt windows on one base, PromptWindow. The base supplies the frameless
 * white window, the drag strip, the close button, the counter image with its number on top, and a
 * 200 ms timer that raises the window while it is visible. Each derived window lays out its own
 * labels and buttons at fixed positions, then loads pictures and positions from a Skin, and
 * applyWindow and the place calls can move them. Callers fill a window through prepare, show it
 * and push counts through setCounter. Customer actions leave only through the std::function
 * callbacks, with Escape and the close button both ending in cancel.
 */
#include "PromptWindows.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <map>

namespace ui {

namespace {

struct Titles
{
    const char* wait;
    const char* pin; // nullptr: the PIN window keeps its title
};

const std::map<std::string, Titles>& TitleTable()
{
    // Built once, on the first call, as a function-local static and then shared by both lookups. A
    // code missing here, or a nullptr pin entry, makes the lookup return nothing, and the window
    // keeps whatever title it showed last.
    static const std::map<std::string, Titles> table = {
        {"D1", {"신용 승인", "신용 승인"}},
        {"D2", {"당일 신용 반품", nullptr}},
        {"D4", {"신용 반품", "신용 반품"}},
        {"D5", {"신용 인증", nullptr}},
        {"B1", {"현금 승인", "현금 승인"}},
        {"B2", {"현금 반품", "현금 반품"}},
        {"B3", {"자진 현금 승인", "자진 현금 승인"}},
        {"B4", {"자진 현금 반품", "자진 현금 반품"}},
        {"M1", {"포인트 적립", "포인트 적립"}},
        {"M2", {"포인트 적립 반품", "포인트 적립 반품"}},
        {"M3", {"포인트 사용", "포인트 사용"}},
        {"M4", {"포인트 사용 반품", "포인트 사용 반품"}},
        {"M5", {"포인트 할인", "포인트 할인"}},
        {"M6", {"포인트 할인 반품", "포인트 할인 반품"}},
        {"M8", {"포인트 조회", "포인트 조회"}},
        {"J1", {"현금IC 승인", "현금IC 승인"}},
        {"J9", {"현금IC 계좌조회", "현금IC 계좌조회"}},
        {"J4", {"현금IC 반품", "현금IC 반품"}},
        {"P1", {"삼성 페이백 승인", "삼성 페이백 승인"}},
        {"P4", {"삼성 페이백 반품", "삼성 페이백 반품"}},
        {"P8", {"삼성 페이백 조회", nullptr}},
        {"TR", {"하이패스 토큰등록", "하이패스 토큰등록"}},
        {"S1", {"선불 승인", "선불 승인"}},
        {"S2", {"선불 반품", "선불 반품"}},
        {"S7", {"선불 잔액 환불", nullptr}},
        {"S8", {"선불 조회", "선불 조회"}},
        {"SA", {"선불 충전-현금 구매", "선불 충전-현금 구매"}},
        {"SH", {"선불 충전-현금 반품", "선불 충전-현금 반품"}},
        {"SC", {"선불 충전-신용", "선불 충전-신용"}},
        {"SI", {"선불 충전-신용 반품", "선불 충전-신용 반품"}},
        {"U1", {"은련 승인", "은련 승인"}},
        {"U2", {"은련 반품", "은련 반품"}},
        {"U4", {"은련 반품", "은련 반품"}},
        {"CI", {"BIN 요청", nullptr}},
        {"CN", {"CLEAR CARD 요청", nullptr}},
        {"JB", {"삼성 회원 인증", nullptr}},
    };
    return table;
}

QLabel* MakeLabel(QWidget* parent, const char* name, QRect r, int pointSize = 0, bool bold = false)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(r);
    l->setAlignment(Qt::AlignCenter);
    // The font is copied and changed only when a size or bold is asked for; with the defaults the
    // label keeps the font it inherits from its parent.
    if (pointSize > 0 || bold) {
        QFont f = l->font();
        if (pointSize > 0)
            f.setPointSize(pointSize);
        f.setBold(bold);
        l->setFont(f);
    }
    return l;
}

} // namespace

std::optional<QString> WaitTitle(const std::string& code)
{
    auto it = TitleTable().find(code);
    // Unknown codes yield std::nullopt, so TFGetWait::prepare leaves its title label unchanged.
    if (it == TitleTable().end())
        return std::nullopt;
    return QString::fromUtf8(it->second.wait);
}

std::optional<QString> PinTitle(const std::string& code)
{
    auto it = TitleTable().find(code);
    // Both an unknown code and a known code with no PIN title, such as D2 or CI, give
    // std::nullopt.
    if (it == TitleTable().end() || !it->second.pin)
        return std::nullopt;
    return QString::fromUtf8(it->second.pin);
}

// ---- ImageButton ----

ImageButton::ImageButton(const QString& name, const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(name);
    setText(text);
    // Clicking does not take focus, so pressing a keypad key leaves keyboard focus in the number
    // field, where TFGetKeyIn's filter reads typed digits.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void ImageButton::setPicture(const QPixmap& p)
{
    m_picture = p;
    update();
}

void ImageButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int shift = isDown() ? 1 : 0; // pressed: drawn off-centre
    // Adjusting all four edges by the same amount shifts the area one pixel right and down without
    // resizing it: a 104 by 60 rect at (0,0) starts at (1,1) and stays 104 by 60.
    const QRect r = rect().adjusted(shift, shift, shift, shift);
    if (!m_picture.isNull()) {
        // A picture is stretched over the whole button area and replaces both the drawn look and
        // the text.
        p.drawPixmap(r, m_picture);
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0x1f, 0x4e, 0x8c));
    p.setBrush(isDown() ? QColor(0xd6, 0xe4, 0xf5) : QColor(0xee, 0xf4, 0xfb));
    // Without a picture, a rounded frame is drawn one pixel inside the edges, filled darker while
    // pressed, with the button text centred on it.
    p.drawRoundedRect(r.adjusted(1, 1, -2, -2), 6, 6);
    p.setPen(QColor(0x1f, 0x4e, 0x8c));
    p.drawText(r, Qt::AlignCenter, text());
}

// ---- PromptWindow ----

PromptWindow::PromptWindow(const char* name, const QString& caption, QSize size)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(caption);
    setFixedSize(size);
    // The white window fill shows wherever no skin picture covers the window.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    // The background label is created first and covers the whole window; siblings created after it
    // are stacked above it.
    m_bg = MakeLabel(this, "Img_main", rect());
    m_bg->setStyleSheet(QStringLiteral("QLabel#Img_main{border:2px solid #1f4e8c;}"));
    // The drag strip spans the top 40 pixels except the 50-pixel column on the right, which the
    // close button takes.
    m_move = MakeLabel(this, "MoveArea", QRect(0, 0, size.width() - 50, 40));
    m_move->setStyleSheet(QStringLiteral("background:#1f4e8c;"));
    // Its mouse events reach eventFilter, which turns them into window moves.
    m_move->installEventFilter(this);
    m_close = new ImageButton(QStringLiteral("BT_CLOSE"), QStringLiteral("X"), this);
    m_close->setGeometry(size.width() - 50, 0, 50, 40);
    QObject::connect(m_close, &QAbstractButton::clicked, this, [this] { cancel(); });
    // The counter image and the timer label share one rectangle; the label, created later, is
    // drawn over the image.
    m_counterImg = MakeLabel(this, "Img_counter", QRect(size.width() / 2 - 40, 150, 80, 60));
    m_counterImg->setStyleSheet(
        QStringLiteral("QLabel#Img_counter{border:2px solid #1f4e8c;border-radius:8px;}"));
    m_timer = MakeLabel(this, "lb_Timer", QRect(size.width() / 2 - 40, 150, 80, 60), 22, true);

    // The timer is started by showEvent and stopped by hideEvent, so the raising happens only
    // while the window is shown.
    m_setWindow.setInterval(200);
    QObject::connect(&m_setWindow, &QTimer::timeout, this, [this] { keepOnTop(); });
}

void PromptWindow::applyWindow(const Skin& skin)
{
    // Without a skin, only the position changes: the window keeps its built-in size and is centred
    // on the primary screen's available area.
    if (!skin.use()) {
        // Built-in look, centred on the screen.
        if (QScreen* s = QGuiApplication::primaryScreen())
            move(s->availableGeometry().center() - rect().center());
        return;
    }
    const QRect r(skin.num("LEFT"), skin.num("TOP"), skin.num("WIDTH"), skin.num("HEIGHT"));
    // The skin's size and position apply only when WIDTH and HEIGHT are both positive, and the
    // background is resized to match; the control placements below run either way.
    if (r.width() > 0 && r.height() > 0) {
        setFixedSize(r.size());
        move(r.topLeft());
        m_bg->setGeometry(0, 0, r.width(), r.height());
    }
    skin.place(m_close, "EXIT_BUTTON");
    skin.place(m_counterImg, "COUNTER_IMAGE");
    skin.place(m_move, "MOVE_AREA");
    skin.placeText(m_timer, "COUNTER_TEXT");
}

void PromptWindow::setCounter(int counter)
{
    m_timer->setText(QString::number(counter));
    // repaint draws the new number at once instead of waiting for the event loop.
    m_timer->repaint();
    keepOnTop();
}

void PromptWindow::cancel()
{
    // With no handler set, cancel does nothing and the window stays open.
    if (onCancel)
        onCancel();
}

void PromptWindow::keepOnTop()
{
    // The offscreen platform (tests, screenshots) has no stacking order.
    static const bool stacking = QGuiApplication::platformName() != QStringLiteral("offscreen");
    if (stacking && isVisible())
        raise();
}

void PromptWindow::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(e);
}

void PromptWindow::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The raising timer runs from the moment the window is shown, and activateWindow asks for
    // keyboard input to go to it.
    m_setWindow.start();
    activateWindow();
    keepOnTop();
}

void PromptWindow::hideEvent(QHideEvent* e)
{
    m_setWindow.stop();
    QWidget::hideEvent(e);
}

bool PromptWindow::eventFilter(QObject* o, QEvent* e)
{
    // Dragging works only through the move strip and only while m_draggable is set. TFGetPin
    // clears it, so its strip events fall through to QWidget.
    if (o == m_move && m_draggable) {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
            m_pressAt = static_cast<QMouseEvent*>(e)->position().toPoint();
            m_dragging = true;
            return true;
        case QEvent::MouseMove:
            if (m_dragging)
                move(pos() + static_cast<QMouseEvent*>(e)->position().toPoint() - m_pressAt);
            return true;
        case QEvent::MouseButtonRelease:
            m_dragging = false;
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(o, e);
}

// ---- TFGetWait ----

TFGetWait::TFGetWait(const config::UiSection& section, const std::string& folder)
    : PromptWindow("TFGetWait", QStringLiteral("카드입력"), QSize(422, 391))
{
    m_title = MakeLabel(this, "Lab_Title", QRect(20, 55, 382, 40), 20, true);
    m_title->setText(QStringLiteral("신용승인"));
    m_amount = MakeLabel(this, "lbAmount", QRect(20, 100, 382, 34), 16, true);
    // The amount, the message panel and the card button start hidden; prepare shows each one only
    // when it has something for it.
    m_amount->hide();
    m_mess = new QWidget(this);
    m_mess->setObjectName(QStringLiteral("Pan_Mess"));
    m_mess->setGeometry(20, 220, 382, 80);
    m_messImg = MakeLabel(m_mess, "Img_Msg", QRect(0, 0, 382, 80));
    // The message picture and text share the panel's full area, with the text lying above the
    // picture.
    m_messText = MakeLabel(m_mess, "Pan_Mess1", QRect(0, 0, 382, 80), 12);
    m_messText->setWordWrap(true);
    m_mess->hide();
    m_card = new ImageButton(QStringLiteral("BT_INPUTCARD"), QStringLiteral("카드 읽기"), this);
    m_card->setGeometry(131, 310, 160, 40);
    m_card->hide();
    QObject::connect(m_card, &QAbstractButton::clicked, this, [this] {
        if (onCardButton)
            onCardButton();
    });
    m_sw = MakeLabel(this, "LB_SwAuthName", QRect(8, 362, 200, 20), 8);
    m_sw->setText(QStringLiteral("[SW식별:#####ORVANTISR0001]"));
    m_hw = MakeLabel(this, "LB_HwAuthName", QRect(214, 362, 200, 20), 8);

    const Skin skin(section, folder);
    SetPicture(m_bg, skin.picture("IMAGE_INSERTIC_FILE"));
    m_close->setPicture(skin.picture("IMAGE_CLOSE_FILE"));
    m_card->setPicture(skin.picture("IMAGE_INPUT_FILE"));
    SetPicture(m_counterImg, skin.picture("IMAGE_COUNTER_BG_FILE"));
    SetPicture(m_messImg, skin.picture("IMAGE_MSG_FILE"));
    applyWindow(skin);
    skin.place(m_card, "BT_INPUTCARD");
    skin.place(m_mess, "MESSAGE_IMAGE");
    // With a skin, the message picture is stretched to whatever size the skin gave the panel, as
    // long as the panel has a width.
    if (skin.use() && m_mess->width() > 0)
        m_messImg->setGeometry(0, 0, m_mess->width(), m_mess->height());
    skin.placeText(m_amount, "AMOUNT_TEXT");
    skin.placeText(m_title, "TITLE_TEXT");
    if (skin.use()) {
        // The message text is placed within the window; the panel holds it.
        m_messText->setParent(this);
        skin.placeText(m_messText, "MESSAGE_TEXT");
    }
    skin.placeText(m_sw, "SW_AUTH_TEXT");
    skin.placeText(m_hw, "HW_AUTH_TEXT", true);
}

void TFGetWait::prepare(const std::string& code, const QString& message, const QString& amount,
                        bool cardButton, const QString& hwId)
{
    if (auto t = WaitTitle(code))
        m_title->setText(*t);
    // The hardware identification line is rebuilt on every prepare from the hwId given.
    m_hw->setText(QStringLiteral("[HW식별:") + hwId + QStringLiteral("]"));
    m_amount->setText(amount);
    m_amount->setVisible(!amount.isEmpty());
    m_card->setVisible(cardButton);
    // The counter text is cleared so that the last count from an earlier prompt is not shown
    // before the first setCounter.
    m_timer->clear();
    setMessage(message);
}

void TFGetWait::setMessage(const QString& message)
{
    m_messText->setText(message);
    // An empty message hides both the panel and the text, which matters when a skin has moved the
    // text out of the panel.
    m_mess->setVisible(!message.isEmpty());
    m_messText->setVisible(!message.isEmpty());
}

// ---- TFGetKeyIn ----

TFGetKeyIn::TFGetKeyIn(const config::UiSection& section, const std::string& folder)
    : PromptWindow("TFGetKeyIn", QStringLiteral("숫자입력"), QSize(422, 581))
{
    m_bg->setObjectName(QStringLiteral("Img_bg"));
    // Here the counter sits near the top, above the number field, instead of at the shared
    // position the base constructor set.
    m_counterImg->setGeometry(171, 45, 80, 50);
    m_timer->setGeometry(171, 45, 80, 50);
    m_message = MakeLabel(this, "lb_Message", QRect(20, 100, 382, 30), 11);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("EDT_NUM"));
    m_edit->setGeometry(30, 135, 362, 50);
    m_edit->setAlignment(Qt::AlignCenter);
    QFont f = m_edit->font();
    f.setPointSize(22);
    f.setBold(true);
    m_edit->setFont(f);
    // Every key pressed in the field goes through eventFilter first.
    m_edit->installEventFilter(this);

    const Skin skin(section, folder);
    SetPicture(m_bg, skin.picture("IMAGE_BG_FILE"));
    m_close->setPicture(skin.picture("IMAGE_CLOSE_FILE"));
    // Keys: 1-9 in rows, then 00, 0, 010; backspace and OK below.
    struct Key
    {
        const char* name;
        const char* text;
        const char* image;
        const char* box;
    };
    const Key keys[] = {
        {"BT_1", "1", "1_IMAGE_FILE", "1_BUTTON"}, {"BT_2", "2", "2_IMAGE_FILE", "2_BUTTON"},
        {"BT_3", "3", "3_IMAGE_FILE", "3_BUTTON"}, {"BT_4", "4", "4_IMAGE_FILE", "4_BUTTON"},
        {"BT_5", "5", "5_IMAGE_FILE", "5_BUTTON"}, {"BT_6", "6", "6_IMAGE_FILE", "6_BUTTON"},
        {"BT_7", "7", "7_IMAGE_FILE", "7_BUTTON"}, {"BT_8", "8", "8_IMAGE_FILE", "8_BUTTON"},
        {"BT_9", "9", "9_IMAGE_FILE", "9_BUTTON"}, {"BT_00", "00", "00_IMAGE_FILE", "00_BUTTON"},
        {"BT_0", "0", "0_IMAGE_FILE", "0_BUTTON"}, {"BT_010", "010", "010_IMAGE_FILE", "010_BUTTON"}};
    int i = 0;
    for (const Key& k : keys) {
        auto* b = new ImageButton(QString::fromLatin1(k.name), QString::fromLatin1(k.text), this);
        // Keys go three to a row, 114 pixels apart, with rows 70 pixels apart. Index 4 (BT_5)
        // lands at (159,270) and index 11 (BT_010) at (273,410), which leaves y=480 for the bottom
        // row.
        b->setGeometry(45 + (i % 3) * 114, 200 + (i / 3) * 70, 104, 60);
        b->setPicture(skin.picture(k.image));
        // The skin placement comes after the fixed geometry so that it can override it.
        skin.place(b, k.box);
        const QString text = QString::fromLatin1(k.text);
        // A key acts when it is released (a click).
        QObject::connect(b, &QAbstractButton::clicked, this, [this, text] { pressKey(text); });
        ++i;
    }
    auto* bs = new ImageButton(QStringLiteral("BT_BS"), QStringLiteral("←"), this);
    bs->setGeometry(45, 480, 104, 60);
    bs->setPicture(skin.picture("IMAGE_BS_FILE"));
    skin.place(bs, "BS_BUTTON");
    QObject::connect(bs, &QAbstractButton::clicked, this, [this] { backspace(); });
    // The card key stays visible on this window; prepare only enables or disables it.
    m_card = new ImageButton(QStringLiteral("BT_INPUTCARD"), QStringLiteral("카드"), this);
    m_card->setGeometry(159, 480, 104, 60);
    m_card->setPicture(skin.picture("IMAGE_INPUTCARD_FILE"));
    skin.place(m_card, "INPUTCARD_BUTTON");
    QObject::connect(m_card, &QAbstractButton::clicked, this, [this] {
        if (onCardButton)
            onCardButton();
    });
    auto* okButton = new ImageButton(QStringLiteral("BT_OK"), QStringLiteral("확인"), this);
    okButton->setGeometry(273, 480, 104, 60);
    okButton->setPicture(skin.picture("IMAGE_OK_FILE"));
    skin.place(okButton, "OK_BUTTON");
    QObject::connect(okButton, &QAbstractButton::clicked, this, [this] { ok(); });
    // applyWindow runs after the keys are placed and moves or sizes only the window and the base
    // controls.
    applyWindow(skin);
    skin.placeText(m_message, "MESSAGE_TEXT");
    if (skin.use()) {
        skin.place(m_edit, "DISP_KEY_TEXT");
        // A positive DISP_KEY_TEXT_FONT_SIZE replaces the 22-point field font; zero or less keeps
        // it.
        if (const int size = skin.num("DISP_KEY_TEXT_FONT_SIZE"); size > 0) {
            QFont ef = m_edit->font();
            ef.setPointSize(size);
            m_edit->setFont(ef);
        }
    }
}

void TFGetKeyIn::prepare(const QString& message, bool cardButton)
{
    m_message->setText(message);
    // When cardButton is false, the card key is greyed out rather than hidden.
    m_card->setEnabled(cardButton);
    // Each prompt starts from an empty number with focus in the field, so typed digits go through
    // eventFilter.
    m_edit->clear();
    m_edit->setFocus();
    m_timer->show();
}

void TFGetKeyIn::pressKey(const QString& text)
{
    // Keys add while fewer than 13 characters are there: "010" may carry it to 15.
    if (m_edit->text().size() < 13)
        m_edit->setText(m_edit->text() + text);
    // The cursor is put at the end even when nothing was added.
    m_edit->setCursorPosition(static_cast<int>(m_edit->text().size()));
}

void TFGetKeyIn::backspace()
{
    QString t = m_edit->text();
    t.chop(1);
    m_edit->setText(t);
}

void TFGetKeyIn::ok()
{
    const QString t = m_edit->text();
    // A number of five characters or fewer does nothing: 12345 stays in the field, while 123456 is
    // handed to onNumber.
    if (t.size() <= 5)
        return; // not a cash-receipt number: the customer goes on typing
    if (onNumber)
        onNumber(t.toStdString());
}

bool TFGetKeyIn::eventFilter(QObject* o, QEvent* e)
{
    // The filter takes every key press in the field, so the field's own key handling never runs.
    if (o == m_edit && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        switch (k->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            ok();
            return true;
        case Qt::Key_Backspace:
            backspace();
            return true;
        case Qt::Key_Escape:
            // Escape cancels here directly, since this filter consumes every key the field
            // receives.
            cancel();
            return true;
        default:
            if (k->key() >= Qt::Key_0 && k->key() <= Qt::Key_9)
                pressKey(k->text());
            return true; // anything but digits is ignored
        }
    }
    return PromptWindow::eventFilter(o, e);
}

// ---- TFGetPin ----

TFGetPin::TFGetPin(const config::UiSection& section, const std::string& folder)
    : PromptWindow("TFGetPin", QStringLiteral("비밀번호 입력창"), QSize(422, 391))
{
    // This window cannot be dragged: its move strip events pass straight to QWidget.
    m_draggable = false;
    m_title = MakeLabel(this, "Lab_Title", QRect(20, 55, 382, 40), 20, true);
    m_title->setText(QStringLiteral("비밀번호"));
    m_amount = MakeLabel(this, "lbAmount", QRect(20, 100, 382, 34), 16, true);
    auto* hint = MakeLabel(this, "lb_Hint", QRect(20, 240, 382, 60), 12);
    hint->setText(QStringLiteral("단말기에 비밀번호를 입력해 주세요"));
    const Skin skin(section, folder);
    SetPicture(m_bg, skin.picture("IMAGE_BG_FILE"));
    m_close->setPicture(skin.picture("IMAGE_CLOSE_FILE"));
    SetPicture(m_counterImg, skin.picture("IMAGE_RESIGN_FILE"));
    applyWindow(skin);
    skin.placeText(m_amount, "AMOUNT_TEXT");
    skin.placeText(m_title, "TITLE_TEXT");
}

void TFGetPin::prepare(const std::string& code, const QString& amount)
{
    // Codes with no PIN title, and unknown codes, leave the title as it was.
    if (auto t = PinTitle(code))
        m_title->setText(*t);
    m_title->repaint();
    m_amount->setText(amount);
    m_amount->setVisible(!amount.isEmpty());
    m_timer->clear();
}

} // namespace ui
