/*
 * Owns the customer prompt windows, creating each on first use, wiring its callbacks to the
 * caller's Handlers and keeping at most one shown as m_current. Every Show call first hides the
 * current window, which also clears the stored Resend request, then prepares and shows its own
 * window. Update and ShowCounter act on whatever is current. Close hides it and, for the wait or
 * PIN window, returns the terminal to idle.
 */
#include "ui/QtCustomerSide.h"

#include "PromptWindows.h"
#include "SignWindow.h"
#include "config/TGV.h"
#include "device/TIODM.h"

namespace ui {

QtCustomerSide::QtCustomerSide(const config::UiLayout& layout, std::string folder, device::TIODM* io)
    : m_layout(layout), m_folder(std::move(folder)), m_io(io)
{
}

QtCustomerSide::~QtCustomerSide() = default;

void QtCustomerSide::SetDevice(device::TIODM* io)
{
    m_io = io;
    // The sign window is built around the device module, so it is dropped here and rebuilt on next
    // use with the new one.
    m_sign.reset(); // made again around the new module when next needed
}

void QtCustomerSide::SetHandlers(Handlers handlers)
{
    m_handlers = std::move(handlers);
}

TFGetWait* QtCustomerSide::Wait()
{
    if (!m_wait) {
        m_wait = std::make_unique<TFGetWait>(m_layout.MAIN, m_folder);
        // Each callback checks its handler first, so an unset handler turns the action into a
        // no-op.
        m_wait->onCancel = [this] {
            if (m_handlers.cancel)
                m_handlers.cancel();
        };
        // The card button restarts the count before sending the stored request again.
        m_wait->onCardButton = [this] {
            if (m_handlers.restartCount)
                m_handlers.restartCount();
            sendResend();
        };
    }
    return m_wait.get();
}

TFGetKeyIn* QtCustomerSide::KeyIn()
{
    if (!m_keyIn) {
        m_keyIn = std::make_unique<TFGetKeyIn>(m_layout.KEYIN, m_folder);
        m_keyIn->onCancel = [this] {
            if (m_handlers.cancel)
                m_handlers.cancel();
        };
        m_keyIn->onNumber = [this](const std::string& number) {
            if (m_handlers.keyedNo)
                m_handlers.keyedNo(number);
            // The number goes to the handler before the window hides itself; m_current still
            // refers to it afterwards.
            m_keyIn->hide();
        };
        m_keyIn->onCardButton = [this] {
            // Without the cash pad, prepare disables the card key, and this check refuses it as
            // well.
            if (!m_cashPad)
                return;
            if (m_handlers.restartCount)
                m_handlers.restartCount();
            sendResend();
        };
    }
    return m_keyIn.get();
}

TFGetPin* QtCustomerSide::Pin()
{
    if (!m_pin) {
        m_pin = std::make_unique<TFGetPin>(m_layout.PIN, m_folder);
        m_pin->onCancel = [this] {
            if (m_handlers.cancel)
                m_handlers.cancel();
        };
    }
    return m_pin.get();
}

TFGetSign* QtCustomerSide::SignWindow()
{
    if (!m_sign) {
        m_sign = std::make_unique<TFGetSign>(m_layout.SIGN, m_folder, m_io);
        m_sign->onCancel = [this] {
            if (m_handlers.cancel)
                m_handlers.cancel();
        };
        m_sign->onNoSign = [this] {
            if (m_handlers.noSign)
                m_handlers.noSign();
        };
        m_sign->onResign = [this] {
            if (m_handlers.resign)
                m_handlers.resign();
        };
    }
    return m_sign.get();
}

void QtCustomerSide::sendResend()
{
    // A command of zero marks that there is no request to resend, as after hideCurrent; any error
    // text from the device is discarded.
    if (!m_io || m_resend.cmd == 0)
        return;
    std::string error;
    m_io->ReqCmd(m_resend.cmd, m_resend.gcd, error, m_resend.data, m_resend.jcd);
}

void QtCustomerSide::ShowWait(const std::string& title, const std::string& message, const std::string& amount,
                              const Resend& resend)
{
    hideCurrent();
    // The request is stored after hideCurrent, which would otherwise clear it.
    m_resend = resend;
    std::string hw;
    if (config::TGV* gv = config::TGV::Instance())
        hw = gv->Terminal().Read()->HwId[0];
    TFGetWait* w = Wait();
    // The card button appears only when there is a request to resend.
    w->prepare(m_handlers.code, Q(message), Q(amount), resend.cmd != 0, Q(hw));
    if (!title.empty())
        w->title()->setText(Q(title));
    w->show();
    m_current = w;
}

void QtCustomerSide::ShowKeyIn(const std::string& message, const Resend& resend)
{
    hideCurrent();
    m_resend = resend;
    TFGetKeyIn* w = KeyIn();
    w->prepare(Q(message), m_cashPad);
    w->show();
    w->number()->setFocus();
    m_current = w;
}

void QtCustomerSide::ShowPin(const std::string& amount)
{
    hideCurrent();
    TFGetPin* w = Pin();
    w->prepare(m_handlers.code, Q(amount));
    w->show();
    m_current = w;
}

bool QtCustomerSide::ShowSign(const std::string& amount, bool onScreen, bool noSignButton)
{
    // Signing on the screen needs the device module and the library's protection.
    if (onScreen && (!m_io || !m_io->PexaPosV().pexaApi().EncryptDSC))
        return false;
    // A refusal returns before hideCurrent, so the window shown before stays up.
    hideCurrent();
    TFGetSign* w = SignWindow();
    w->prepare(Q(amount), onScreen, noSignButton, m_handlers.tid);
    w->show();
    m_current = w;
    return true;
}

void QtCustomerSide::Update(const std::string& message)
{
    // Message updates reach only the wait window; for any other current window they are dropped.
    if (m_current && m_current == m_wait.get())
        m_wait->setMessage(Q(message));
}

void QtCustomerSide::ShowCounter(int counter)
{
    // A current window that is not a PromptWindow, or no window at all, gets no count.
    if (auto* w = dynamic_cast<PromptWindow*>(m_current))
        w->setCounter(counter);
}

void QtCustomerSide::Close()
{
    // Closing the wait or the PIN window gives the terminal back to idle (F6).
    const bool idle = m_current && (m_current == m_wait.get() || m_current == m_pin.get());
    // The window kind is read before hideCurrent clears m_current.
    hideCurrent();
    if (idle && m_io) {
        std::string error;
        m_io->ReqCmd(0xF6, 0, error, {}, 0);
    }
}

void QtCustomerSide::hideCurrent()
{
    if (m_current)
        m_current->hide();
    m_current = nullptr;
    m_resend = {};
}

QWidget* QtCustomerSide::Current() const
{
    return m_current;
}

} // namespace ui
