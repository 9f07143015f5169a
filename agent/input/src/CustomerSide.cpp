/*
 * Records what a customer window would show instead of drawing one: each Show call sets the window
 * kind and keeps its texts and amount, Update appends a text and Close clears the kind. The Press
 * and KeyIn calls play the customer's part by calling the handler the running step installed
 * through SetHandlers, so a test can cancel, key a number or refuse to sign while a step waits.
 */
#include "input/CustomerSide.h"

namespace input {

void HeadlessCustomerSide::ShowWait(const std::string& title, const std::string& message,
                                    const std::string& amountText, const Resend&)
{
    window = "wait";
    texts.push_back(title);
    texts.push_back(message);
    amount = amountText;
}

void HeadlessCustomerSide::ShowKeyIn(const std::string& message, const Resend&)
{
    window = "keyin";
    texts.push_back(message);
}

void HeadlessCustomerSide::ShowPin(const std::string& amountText)
{
    window = "pin";
    amount = amountText;
}

bool HeadlessCustomerSide::ShowSign(const std::string& amountText, bool onScreen, bool)
{
    // Nothing to sign on: on-screen signing needs a window.
    if (onScreen)
        return false;
    window = "sign";
    amount = amountText;
    return true;
}

void HeadlessCustomerSide::Update(const std::string& message)
{
    texts.push_back(message);
}

void HeadlessCustomerSide::Close()
{
    window.clear();
}

// False tells the caller that no step is listening for this button, so nothing happened.
bool HeadlessCustomerSide::PressCancel()
{
    if (!m_handlers.cancel)
        return false;
    m_handlers.cancel();
    return true;
}

bool HeadlessCustomerSide::KeyIn(const std::string& number)
{
    if (!m_handlers.keyedNo)
        return false;
    m_handlers.keyedNo(number);
    return true;
}

bool HeadlessCustomerSide::PressNoSign()
{
    if (!m_handlers.noSign)
        return false;
    m_handlers.noSign();
    return true;
}

} // namespace input
