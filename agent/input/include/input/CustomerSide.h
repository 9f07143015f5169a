#pragma once
// The customer's windows as the input steps see them: show a prompt, change
// its text, close it, and hear back a cancel, a keyed number, the
// no-signature button or a re-sign request. The steps work the same with no
// window at all (`HeadlessCustomerSide`): the count-down, the cancel from the
// POS and numbers keyed on the terminal do not depend on a window.
//
// Texts are CP949. Everything runs on the main thread.

#include <functional>
#include <string>
#include <vector>

namespace input {

class CustomerSide
{
public:
    // What the customer did in a window; set by the running step, cleared at its end.
    struct Handlers
    {
        std::function<void()> cancel;                    // a cancel button or Escape
        std::function<void(const std::string&)> keyedNo; // a number keyed on screen
        std::function<void()> noSign;                    // the no-signature button
        std::function<void()> resign;                    // the re-sign button
        // A window's own card button: the count-down starts again from the wait seconds.
        std::function<void()> restartCount;
        // The running transaction as the windows show it.
        std::string code; // request code: the window titles
        std::string tid;  // terminal id (S05): the key of a signature made on the screen
    };
    // The card-read request a window sends with its own card button.
    struct Resend
    {
        int cmd = 0, gcd = 0, jcd = 0;
        std::string data;
    };

    virtual ~CustomerSide() = default;
    virtual void SetHandlers(Handlers handlers) = 0;

    // Wait window: a title, a message, the amount text (empty: hidden).
    virtual void ShowWait(const std::string& title, const std::string& message, const std::string& amount,
                          const Resend& resend) = 0;
    // Number pad for a cash-receipt number.
    virtual void ShowKeyIn(const std::string& message, const Resend& resend) = 0;
    // PIN window with the amount text.
    virtual void ShowPin(const std::string& amount) = 0;
    // Signature window. False when it cannot be shown; signing on the screen
    // (`onScreen`) is impossible without it.
    virtual bool ShowSign(const std::string& amount, bool onScreen, bool noSignButton) = 0;
    virtual void Update(const std::string& message) = 0;
    // Seconds left of the count-down, -1 cancelled, -2 timed out.
    virtual void ShowCounter(int counter) = 0;
    virtual void Close() = 0;
};

// Shows nothing. It keeps what would have been shown, and lets a caller act
// as the customer (tests, and the agent when it runs without windows).
class HeadlessCustomerSide final : public CustomerSide
{
public:
    void SetHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    void ShowWait(const std::string& title, const std::string& message, const std::string& amount,
                  const Resend& resend) override;
    void ShowKeyIn(const std::string& message, const Resend& resend) override;
    void ShowPin(const std::string& amount) override;
    bool ShowSign(const std::string& amount, bool onScreen, bool noSignButton) override;
    void Update(const std::string& message) override;
    void ShowCounter(int counter) override { m_counter = counter; }
    void Close() override;

    // Acting as the customer: false when no step listens.
    bool PressCancel();
    bool KeyIn(const std::string& number);
    bool PressNoSign();

    // What would have been on the screen (UTF-8 is not used: CP949 as given).
    std::string window;             // "", "wait", "keyin", "pin", "sign"
    std::vector<std::string> texts; // every title, message and update, in order
    std::string amount;
    int counter() const { return m_counter; }

private:
    Handlers m_handlers;
    int m_counter = 0;
};

} // namespace input
