#pragma once
// `TFGetSign`: the signature window. On the pad (`DSC_YN` not "D") it shows
// the amount, the count-down and the buttons while the customer signs on the
// terminal; on the screen ("D") the customer signs on `PexaDSC` with the
// mouse or a finger: the drawing goes onto the 128 x 64 signature bitmap,
// the bitmap is protected by the Pexa library ("DK") under a key of the
// terminal id and the time, and the finished record is handed to the device
// I/O module as the pad's signature reply, which stores it and wakes the step.

#include "PromptWindows.h"
#include "signature/SignatureCanvas.h"

#include <QImage>

#include <QPushButton>
#include <memory>

namespace device {
class TIODM;
}

namespace ui {

// The signing surface: what the customer sees, and the signature bitmap.
class SignPad final : public QWidget
{
public:
    explicit SignPad(QWidget* parent);
    void clear();
    void setActive(bool on) { m_active = on; }
    bool active() const { return m_active; }
    void setLocked(bool on) { m_locked = on; }
    void stopIdle() { m_idle.stop(); }
    const signature::SignatureCanvas& canvas() const { return m_canvas; }
    // Shows a drawing command of the pad ("P" segment, "C" clear) as it comes;
    // `padWidth` x `padHeight` is the space the pad reports coordinates in.
    void mirror(std::string_view command, int padWidth, int padHeight);
    const QImage& screen() const { return m_screen; }
    bool hasInk() const { return m_ink; }
    // One second after the last pen-up the signature counts as finished.
    std::function<void()> onIdle;
    void setIdleMs(int ms) { m_idle.setInterval(ms); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void segment(QPoint a, QPoint b);
    QPoint clampPoint(QPointF p) const;

    QImage m_screen;
    signature::SignatureCanvas m_canvas;
    QTimer m_idle;
    QPoint m_last;
    bool m_active = false, m_down = false, m_locked = false, m_ink = false;
};

class TFGetSign final : public PromptWindow
{
public:
    TFGetSign(const config::UiSection& section, const std::string& folder, device::TIODM* io);
    ~TFGetSign() override;

    // Shows the window for one signature; `onScreen` starts signing on `PexaDSC`.
    void prepare(const QString& amount, bool onScreen, bool noSignButton, const std::string& tid);
    std::function<void()> onNoSign;
    std::function<void()> onResign;

    // On-screen signing: a new key, a clear surface (`ReqSignDsp`).
    void reqSignDsp();
    // Ends on-screen signing and protects the bitmap: 0, -1 without a key,
    // -2 when the library refuses it (`ReqSignDone`).
    int reqSignDone();
    // The OK button: the signature to the device I/O module, or signing again.
    void okClick();

    SignPad* pad() const { return m_pad; }
    const std::string& key() const { return m_key; }

protected:
    void hideEvent(QHideEvent* e) override;

private:
    // While the pad signs, what the terminal draws is also drawn here: the
    // device component's drawing commands go through this to its own sink.
    class Mirror;
    void mirrorPad(bool on);
    std::unique_ptr<Mirror> m_mirror;
    device::SignatureSink* m_padSink = nullptr;

    device::TIODM* m_io;
    SignPad* m_pad;
    QLabel* m_title;
    QLabel* m_amount;
    QLabel* m_err;
    ImageButton* m_ok;
    ImageButton* m_resign;
    ImageButton* m_nosign;
    std::string m_tid, m_key;
    bool m_onScreen = false;
};

} // namespace ui
