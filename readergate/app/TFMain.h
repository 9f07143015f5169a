#pragma once
// The main window `TFMain`: created hidden, reached from the tray icon.
// Status line, reader information, port labels, the buttons and the tray
// menu over the gateway core.

#include "readergate/Firmware.h"
#include "readergate/Upgrader.h"

#include <QWidget>

#include <QTimer>

#include <functional>
#include <thread>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class TFSET01;

namespace readergate {
class Gateway;
}

class TFMain final : public QWidget
{
    Q_OBJECT
public:
    explicit TFMain(readergate::Gateway& gateway, QWidget* parent = nullptr);
    ~TFMain() override;

    // Test hooks: the confirmation box of the upgrade and the modal settings window.
    std::function<bool()> confirmUpgrade;
    std::function<int(TFSET01&)> runSettings;
    readergate::Upgrader::Options upgradeOptions;
    readergate::DownloadRequest downloadTemplate; // time-outs and size cap of the download

    void BT_INITClick();
    void BT_PROCESSClick();
    void BT_CHECK1Click();
    void BT_UPGRADEClick();
    QAction* showAction() const { return m_show; }
    QAction* exitAction() const { return m_exit; }
    QString status() const;

signals:
    void upgradeDone(bool ok, const QString& text);

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void setStatus(const QString& text);
    void showInfo();
    void onDownloaded(readergate::DownloadResult result);
    void afterUpgrade(bool ok, const QString& text);
    QString captionText() const;

    readergate::Gateway& m_gateway;
    QLabel* m_caption;
    QLabel* m_status;
    QLabel* m_model;
    QLabel* m_serial;
    QLabel* m_protocol;
    QLabel* m_vanName;
    QLabel* m_ktcNo;
    QLabel* m_com;
    QLabel* m_baud;
    QLabel* m_cable;
    QPushButton* m_upgrade;
    QTimer m_statusTimer; // TMInit
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu;
    QAction* m_show;
    QAction* m_exit;
    std::thread m_download;
};
