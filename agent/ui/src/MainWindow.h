#pragma once
// `TFSTART`: the small main window (title and version, the terminal's
// identification and integrity lines, a status line) with its tray icon.
// Closing hides it; the tray menu's end item ends the program.

#include "ui/Windows.h"

#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <string>

namespace ui {

class MainWindow final : public QWidget
{
public:
    explicit MainWindow(Modules& modules);
    ~MainWindow() override;

    // Shows a text on the status line; 1,000 ms later it reads "대기중".
    void SetStatus(const QString& text);
    // "초 기 화": HTTP server and terminal reset, identification asked again.
    void Reset();
    // "무결성 채크": asks the terminal and waits 5 s for its answer.
    void IntegrityCheck();
    // "설    정": the password, then the settings window.
    void OpenSettings();
    void OpenHistory();
    // Unattended reader set-up at first run (two ticks of 2 s).
    void StartReaderSetup();
    // After the core's first run: the HTTP server's error box, the
    // identification timer, the unattended reader's set-up.
    void FirstRun();
    // An error box when the HTTP server is not running.
    void CheckHttp();

    // Tests: the timer ticks and the message boxes.
    void HwIdTick();
    void IntegrityTimeout();
    void ReaderSetupTick();
    std::function<void(const QString&)> warn;
    // The settings window is shown by this (modal); tests replace it.
    std::function<void(QWidget* settings)> runModal;
    QTimer& hwTimer() { return m_hwTimer; }
    QTimer& integrityTimer() { return m_integrityTimer; }
    QSystemTrayIcon* tray() const { return m_tray; }
    template <class T> T* control(const char* name) const { return findChild<T*>(QString::fromLatin1(name)); }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    bool idle() const;
    int send(int jcd, const std::string& data);
    void showIds();

    Modules& m_m;
    QLabel *m_title, *m_sw, *m_hw, *m_status;
    std::array<QLabel*, 3> m_integrity{};
    QPushButton* m_history;
    QTimer m_statusTimer, m_hwTimer, m_integrityTimer, m_readerTimer;
    int m_readerTick = 0;
    std::array<std::string, 3> m_shownHw, m_shownIntegrity, m_integrityCopy;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace ui
