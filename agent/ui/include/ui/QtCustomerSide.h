#pragma once
// The customer's windows behind the input steps' `input::CustomerSide`: the
// wait window, the number pad, the PIN window and the signature window, each
// created on first use and reused, skinned from the settings module's UI.ini
// layout. Main thread only.

#include "input/CustomerSide.h"

#include <memory>
#include <string>

class QWidget;

namespace config {
struct UiLayout;
}
namespace device {
class TIODM;
}

namespace ui {

class TFGetWait;
class TFGetKeyIn;
class TFGetPin;
class TFGetSign;

class QtCustomerSide final : public input::CustomerSide
{
public:
    // `layout`: the UI.ini sections; `folder`: where their pictures are found;
    // `io`: the device I/O module (card buttons, the signature made on the
    // screen); without it the windows only display and signing on the screen
    // is not offered.
    QtCustomerSide(const config::UiLayout& layout, std::string folder, device::TIODM* io);
    ~QtCustomerSide() override;

    void SetHandlers(Handlers handlers) override;
    void ShowWait(const std::string& title, const std::string& message, const std::string& amount,
                  const Resend& resend) override;
    void ShowKeyIn(const std::string& message, const Resend& resend) override;
    void ShowPin(const std::string& amount) override;
    bool ShowSign(const std::string& amount, bool onScreen, bool noSignButton) override;
    void Update(const std::string& message) override;
    void ShowCounter(int counter) override;
    // Hides the window; the wait and PIN windows send the idle command F6.
    void Close() override;

    // The device module when it is created after the windows (before any step runs).
    void SetDevice(device::TIODM* io);
    // The number pad's card button works only with CASH_PAD_YN "Y".
    void SetCashPad(bool on) { m_cashPad = on; }
    // The window on the screen now (nullptr when none): for tests and screenshots.
    QWidget* Current() const;
    TFGetWait* Wait();
    TFGetKeyIn* KeyIn();
    TFGetPin* Pin();
    TFGetSign* SignWindow();

private:
    void sendResend();
    void hideCurrent();

    const config::UiLayout& m_layout;
    std::string m_folder;
    device::TIODM* m_io;
    Handlers m_handlers;
    Resend m_resend;
    bool m_cashPad = false;
    std::unique_ptr<TFGetWait> m_wait;
    std::unique_ptr<TFGetKeyIn> m_keyIn;
    std::unique_ptr<TFGetPin> m_pin;
    std::unique_ptr<TFGetSign> m_sign;
    QWidget* m_current = nullptr;
};

} // namespace ui
