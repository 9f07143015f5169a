#pragma once
// The customer's prompt windows: `TFGetWait` (card reading and waiting),
// `TFGetKeyIn` (number pad for a cash-receipt number) and `TFGetPin` (while
// the PIN is typed on the terminal). Borderless, above every other window,
// skinned from UI.ini (sections MAIN, KEYIN, PIN). They only display and
// forward what the customer does; the input step owns the count-down.
// Child widgets carry the control names (BT_CLOSE, lb_Timer, ...).

#include "Skin.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace ui {

// Titles by request code, UTF-8; none for a code the window keeps its title for.
std::optional<QString> WaitTitle(const std::string& code);
std::optional<QString> PinTitle(const std::string& code);

// A picture button: drawn off-centre by one pixel while pressed; text when it has no picture.
class ImageButton final : public QAbstractButton
{
public:
    ImageButton(const QString& name, const QString& text, QWidget* parent);
    void setPicture(const QPixmap& p);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap m_picture;
};

class PromptWindow : public QWidget
{
public:
    PromptWindow(const char* name, const QString& caption, QSize size);

    // Set by the customer side: the cancel button or Escape.
    std::function<void()> onCancel;
    void setCounter(int counter);
    QLabel* timerLabel() const { return m_timer; }

protected:
    void applyWindow(const Skin& skin);
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    void cancel();
    void keepOnTop();

    QLabel* m_bg;
    ImageButton* m_close;
    QLabel* m_counterImg;
    QLabel* m_timer;
    QLabel* m_move;
    QTimer m_setWindow; // TMSetWindow: on top again every 200 ms
    QPoint m_pressAt;
    bool m_dragging = false;
    bool m_draggable = true;
};

class TFGetWait final : public PromptWindow
{
public:
    TFGetWait(const config::UiSection& section, const std::string& folder);
    void prepare(const std::string& code, const QString& message, const QString& amount, bool cardButton,
                 const QString& hwId);
    void setMessage(const QString& message);
    std::function<void()> onCardButton;

    QLabel* title() const { return m_title; }

private:
    QLabel* m_title;
    QLabel* m_amount;
    ImageButton* m_card;
    QWidget* m_mess;
    QLabel* m_messImg;
    QLabel* m_messText;
    QLabel* m_sw;
    QLabel* m_hw;
};

class TFGetKeyIn final : public PromptWindow
{
public:
    TFGetKeyIn(const config::UiSection& section, const std::string& folder);
    void prepare(const QString& message, bool cardButton);
    // The number is handed over when it has more than five characters.
    std::function<void(const std::string&)> onNumber;
    std::function<void()> onCardButton;
    QLineEdit* number() const { return m_edit; }
    void pressKey(const QString& text); // a digit key released
    void backspace();
    void ok();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QLineEdit* m_edit;
    QLabel* m_message;
    ImageButton* m_card;
};

class TFGetPin final : public PromptWindow
{
public:
    TFGetPin(const config::UiSection& section, const std::string& folder);
    void prepare(const std::string& code, const QString& amount);
    QLabel* title() const { return m_title; }

private:
    QLabel* m_title;
    QLabel* m_amount;
};

} // namespace ui
