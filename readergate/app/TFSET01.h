#pragma once
// The settings window "환경 설정 ": port, speed, cable, UDP link and the
// opening delay, written to "Option.ini" by "저 장".

#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

class TFSET01 final : public QDialog
{
    Q_OBJECT
public:
    explicit TFSET01(std::string home, QWidget* parent = nullptr);

    void BT_SAVEClick();
    void BT_EXITClick();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CB_UDPYNClick();
    bool handleKey(QKeyEvent* e);

    std::string m_home;
    QComboBox* m_port;
    QComboBox* m_speed;
    QComboBox* m_cable;
    QCheckBox* m_udp;
    QLineEdit* m_udpSend;
    QLineEdit* m_udpRecv;
    QGroupBox* m_delayGroup;
    QLineEdit* m_delay;
    QCheckBox* m_auto;
    QCheckBox* m_usbReset;
};
