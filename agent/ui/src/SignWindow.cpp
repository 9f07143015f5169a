/*
 * Runs the signature window and its drawing surface. When signing on screen, mouse strokes are
 * drawn on a screen image and fed to a `SignatureCanvas` as "P" commands. When the pen rests,
 * `okClick` calls `reqSignDone`, which encrypts the canvas bitmap under the key built by
 * `reqSignDsp` and hands the hex record to the device module. When signing on the pad, a `Mirror`
 * sink is put in front of the device's own sink: the pad's commands still reach it and are also
 * drawn here. `mirrorPad(false)` in `hideEvent` and the destructor puts the original sink back.
 */
#include "SignWindow.h"

#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "device/TIODM.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdio>

namespace ui {

namespace {

// Truncates to `width` characters, then pads with spaces, so the result always has exactly `width`
// characters.
std::string Fit(std::string_view text, int width)
{
    return common::PadRight(text.substr(0, std::min<size_t>(text.size(), static_cast<size_t>(width))), width,
                            ' ');
}

void Log(const std::string& name, const std::string& rest = {})
{
    // Pads the name to a 15-column field: "ReqSignDsp" (10 characters) gets 5 trailing spaces.
    config::TGV::Log("[" + config::TGV::TimeStamp() + "][" + Fit(name, 15) + "]" + rest);
}

} // namespace

// ---- SignPad ----

SignPad::SignPad(QWidget* parent) : QWidget(parent), m_canvas(300, 150)
{
    setObjectName(QStringLiteral("PexaDSC"));
    setAttribute(Qt::WA_AcceptTouchEvents, false); // touches arrive as mouse events
    setCursor(Qt::CrossCursor);
    m_idle.setSingleShot(true);
    // Single-shot, so only the last pen-up counts; any new press stops it.
    m_idle.setInterval(1000); // 100 ticks of 10 ms after the pen left the surface
    QObject::connect(&m_idle, &QTimer::timeout, this, [this] {
        if (onIdle)
            onIdle();
    });
}

void SignPad::clear()
{
    // A zero-sized widget would give a null image, so the image is at least 1 x 1.
    m_screen = QImage(size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    m_screen.fill(Qt::white);
    // The canvas is told the widget's real size so it can scale widget coordinates into its own
    // bitmap.
    m_canvas.setScreenSize(std::max(1, width()), std::max(1, height()));
    m_canvas.setDrawingLock(false);
    m_canvas.ClearImage();
    m_ink = false;
    m_locked = false;
    m_down = false;
    m_idle.stop();
    update();
}

void SignPad::resizeEvent(QResizeEvent*)
{
    clear();
}

void SignPad::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawImage(0, 0, m_screen);
    p.setPen(QColor(0x1f, 0x4e, 0x8c));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

QPoint SignPad::clampPoint(QPointF p) const
{
    // Inside the surface: a point on its far edge would scale past the bitmap.
    return {std::clamp(static_cast<int>(p.x()), 0, std::max(0, width() - 1)),
            std::clamp(static_cast<int>(p.y()), 0, std::max(0, height() - 1))};
}

void SignPad::segment(QPoint a, QPoint b)
{
    {
        QPainter p(&m_screen);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(a, b);
    }
    char cmd[32];
    // Four zero-padded 4-digit fields after "P" make a 17-character command, the form `mirror`
    // checks for.
    std::snprintf(cmd, sizeof cmd, "P%04d%04d%04d%04d", a.x(), a.y(), b.x(), b.y());
    m_canvas.WorkData(cmd);
    m_ink = true;
    update();
}

void SignPad::mousePressEvent(QMouseEvent* e)
{
    if (!m_active || m_locked || e->button() != Qt::LeftButton)
        return;
    m_last = clampPoint(e->position());
    m_down = true;
    m_idle.stop();
    // A zero-length segment makes a plain tap leave a dot and sets the ink flag.
    segment(m_last, m_last);
}

void SignPad::mouseMoveEvent(QMouseEvent* e)
{
    if (!m_active || !m_down || m_locked)
        return;
    const QPoint p = clampPoint(e->position());
    segment(m_last, p);
    m_last = p;
}

void SignPad::mouseReleaseEvent(QMouseEvent*)
{
    if (!m_down)
        return;
    m_down = false;
    // The idle countdown starts only while signing is active; when it runs out, `onIdle` (set by
    // `TFGetSign`) presses OK.
    if (m_active)
        m_idle.start();
}

void SignPad::mirror(std::string_view command, int padWidth, int padHeight)
{
    if (command.empty())
        return;
    if (command[0] == 'C') {
        m_screen.fill(Qt::white);
        update();
        return;
    }
    // Anything other than a 17-character "P" command, or a zero pad size, is ignored and nothing
    // is drawn.
    if (command[0] != 'P' || command.size() < 17 || padWidth <= 0 || padHeight <= 0)
        return;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        // A field that cannot be read as a number gives -1, and the whole segment is dropped.
        v[i] = common::StrToIntTrim(command.substr(1 + static_cast<size_t>(i) * 4, 4), -1);
        if (v[i] < 0)
            return;
    }
    // Pad coordinates are scaled to the surface: if the skin makes the surface 600 wide against a
    // 300-wide pad, x is doubled.
    const double sx = static_cast<double>(width()) / padWidth, sy = static_cast<double>(height()) / padHeight;
    QPainter p(&m_screen);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(v[0] * sx, v[1] * sy), QPointF(v[2] * sx, v[3] * sy));
    update();
}

// ---- TFGetSign ----

class TFGetSign::Mirror final : public device::SignatureSink
{
public:
    Mirror(device::SignatureSink* next, SignPad* pad) : m_next(next), m_pad(pad) {}
    void ClearImage() override
    {
        // The next sink may be null, and then commands are only drawn here.
        if (m_next)
            m_next->ClearImage();
        m_pad->mirror("C", kPadWidth, kPadHeight);
    }
    void WorkData(std::string_view command) override
    {
        if (m_next)
            m_next->WorkData(command);
        m_pad->mirror(command, kPadWidth, kPadHeight);
    }

private:
    // The pad reports coordinates in the space of the signing surface.
    static constexpr int kPadWidth = 300, kPadHeight = 150;
    device::SignatureSink* m_next;
    SignPad* m_pad;
};

TFGetSign::TFGetSign(const config::UiSection& section, const std::string& folder, device::TIODM* io)
    : PromptWindow("TFGetSign", QStringLiteral("전자 서명"), QSize(422, 391)), m_io(io)
{
    m_bg->setObjectName(QStringLiteral("Img_bg"));
    m_counterImg->setGeometry(332, 48, 80, 40);
    m_timer->setGeometry(332, 48, 80, 40);
    QFont tf = m_timer->font();
    tf.setPointSize(16);
    m_timer->setFont(tf);
    auto label = [this](const char* name, QRect r, int size, bool bold) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(r);
        l->setAlignment(Qt::AlignCenter);
        QFont f = l->font();
        f.setPointSize(size);
        f.setBold(bold);
        l->setFont(f);
        return l;
    };
    m_title = label("Lab_Title", QRect(20, 48, 300, 40), 20, true);
    m_title->setText(QStringLiteral("전자 서명"));
    m_amount = label("lbAmount", QRect(20, 95, 382, 30), 15, true);
    m_err = label("lb_err", QRect(20, 128, 382, 22), 10, false);
    m_err->setStyleSheet(QStringLiteral("color:#c0392b;"));
    m_nosign = new ImageButton(QStringLiteral("BT_NOSIGN"), QStringLiteral("서명 생략"), this);
    m_nosign->setGeometry(20, 158, 120, 40);
    m_nosign->hide();
    m_resign = new ImageButton(QStringLiteral("BT_RESIGN"), QStringLiteral("다시 서명"), this);
    m_resign->setGeometry(151, 158, 120, 40);
    m_ok = new ImageButton(QStringLiteral("BT_OK"), QStringLiteral("확인"), this);
    m_ok->setGeometry(282, 158, 120, 40);
    m_pad = new SignPad(this);
    m_pad->setGeometry(60, 210, 300, 150);

    // The skin is applied after the built-in layout, so any box or picture it leaves out keeps its
    // built-in value.
    const Skin skin(section, folder);
    SetPicture(m_bg, skin.picture("IMAGE_BG_FILE"));
    m_close->setPicture(skin.picture("IMAGE_CLOSE_FILE"));
    m_resign->setPicture(skin.picture("IMAGE_RESIGN_FILE"));
    m_ok->setPicture(skin.picture("IMAGE_OK_FILE"));
    SetPicture(m_counterImg, skin.picture("IMAGE_COUNTER_BG_FILE"));
    applyWindow(skin);
    skin.place(m_resign, "RESIGN_BUTTON");
    skin.place(m_nosign, "NOSIGN_BUTTON");
    skin.place(m_ok, "OK_BUTTON");
    skin.place(m_pad, "SIGN_AREA");
    skin.placeText(m_err, "ERROR_TEXT");
    skin.placeText(m_amount, "AMOUNT_TEXT");
    skin.placeText(m_title, "TITLE_TEXT");

    QObject::connect(m_ok, &QAbstractButton::clicked, this, [this] { okClick(); });
    QObject::connect(m_resign, &QAbstractButton::clicked, this, [this] {
        // On screen, signing again also makes a new key; for pad signing only the window's drawing
        // is cleared.
        if (m_onScreen)
            reqSignDsp();
        else
            m_pad->clear();
        if (onResign)
            onResign();
    });
    QObject::connect(m_nosign, &QAbstractButton::clicked, this, [this] {
        if (onNoSign)
            onNoSign();
    });
    // A finished on-screen signature completes by itself after the idle time.
    m_pad->onIdle = [this] { okClick(); };
}

TFGetSign::~TFGetSign()
{
    // Puts the device's own sink back, so the device is never left holding a pointer to the
    // destroyed `Mirror`.
    mirrorPad(false);
}

void TFGetSign::mirrorPad(bool on)
{
    if (!m_io)
        return;
    device::TPexaPosV& pos = m_io->PexaPosV();
    // The current sink is saved so it can be put back later; calling this twice with the same
    // value changes nothing.
    if (on && !m_mirror) {
        m_padSink = pos.signatureSink();
        m_mirror = std::make_unique<Mirror>(m_padSink, m_pad);
        pos.setSignatureSink(m_mirror.get());
    } else if (!on && m_mirror) {
        // The saved sink is put back only if `Mirror` is still installed; a sink set by someone
        // else in the meantime is left alone.
        if (pos.signatureSink() == m_mirror.get())
            pos.setSignatureSink(m_padSink);
        m_mirror.reset();
        m_padSink = nullptr;
    }
}

void TFGetSign::hideEvent(QHideEvent* e)
{
    mirrorPad(false);
    PromptWindow::hideEvent(e);
}

void TFGetSign::prepare(const QString& amount, bool onScreen, bool noSignButton, const std::string& tid)
{
    m_tid = tid;
    m_onScreen = onScreen;
    m_pad->clear();
    // The mirror is used only while the customer signs on the pad.
    mirrorPad(!onScreen);
    m_title->setVisible(!noSignButton);
    m_nosign->setVisible(noSignButton);
    m_ok->setVisible(onScreen);
    m_amount->setText(amount);
    m_amount->setVisible(!amount.isEmpty());
    m_err->clear();
    m_timer->clear();
    if (onScreen)
        reqSignDsp();
    else
        m_pad->setActive(false);
}

void TFGetSign::reqSignDsp()
{
    Log("ReqSignDsp");
    m_pad->clear();
    const std::string now =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toStdString();
    common::WipeString(m_key);
    // The key is the 8-character id, then the 14-digit time twice. For id "SIMTID01", the first 32
    // characters are the id, the full time, and the time's first 10 digits.
    m_key = Fit(m_tid, 8) + now + now; // 36 characters; the first 32 are the key
    m_pad->setActive(true);
}

int TFGetSign::reqSignDone()
{
    // The idle timer is stopped and the pad deactivated first, so no new strokes or second OK
    // press can arrive while the bitmap is encrypted.
    m_pad->stopIdle();
    m_pad->setActive(false);
    Log("ReqSignDone");
    if (m_key.empty() || !m_io)
        return -1;
    device::TPexaPosV& pos = m_io->PexaPosV();
    const device::PexaApi& api = pos.pexaApi();
    if (!api.EncryptDSC)
        return -2;
    const std::string key = m_key.substr(0, 32);
    std::string image = m_pad->canvas().BmpImage();
    std::string data;
    const int n = api.EncryptDSC("DK", key, image, data, pos.baseFolder());
    common::WipeString(image);
    // The length the library returns must be above 22 and within the buffer it filled; otherwise
    // nothing is sent.
    if (n <= 22 || static_cast<size_t>(n) > data.size()) {
        common::WipeString(data);
        return -2;
    }
    data.resize(static_cast<size_t>(n));
    char digits[8];
    // The data length as four digits, for example 500 gives "0500"; larger lengths are capped at
    // 9999.
    std::snprintf(digits, sizeof digits, "%04d", std::min(n, 9999));
    // The 0x1D, 'G' and 'P' bytes become six hex digits after "$", so the key's hex starts at
    // offset 7 of the text.
    std::string record = "\x1DGP" + key + Fit(pos.SeqNo(), 20) + common::DigitsToBcd(digits) + data;
    common::WipeString(data);
    std::string text = "$" + common::BytesToHex(record);
    common::WipeString(record);
    pos.setSign(text); // decrypted and shown again: a record the library cannot open is dropped
    common::WipeString(text);
    if (pos.SignLen() <= 0)
        return -2;
    // On success the pad is locked, so no more ink can change a signature that was already sent.
    m_pad->setLocked(true);
    return 0;
}

void TFGetSign::okClick()
{
    if (!m_onScreen)
        return;
    // Without ink, nothing is encrypted: the customer is asked again and the pad stays open.
    if (!m_pad->hasInk()) {
        m_err->setText(QStringLiteral("서명을 해 주세요"));
        m_pad->setActive(true);
        return;
    }
    // On failure a new key is made and the surface cleared, so the next try starts fresh.
    if (reqSignDone() != 0) {
        m_err->setText(QStringLiteral("서명을 다시 해 주세요"));
        reqSignDsp();
        return;
    }
    // As the pad's signature reply: the device I/O module stores it in the
    // signature table, keeps its key and wakes the waiting step.
    device::TPexaPosV& pos = m_io->PexaPosV();
    const std::string gp = "GP" + m_key.substr(0, 32) + Fit(pos.SeqNo(), 20);
    // This point is reached only after `reqSignDone` returned 0, which needs `m_io`, so `m_io` is
    // not null here.
    m_io->PexaPosVRcvData(&pos, 0xA7, 0, 0, 0, gp, common::BytesToHex(gp));
    common::WipeString(m_key);
    // Hiding triggers `hideEvent`, which takes out any mirror.
    hide();
}

} // namespace ui
