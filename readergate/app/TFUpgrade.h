#pragma once
// The upgrade window "PEXA 카드리더기 업그레이드": writes "UPGRADE.BIN" to
// the reader's loader and shows the progress; closes with OK only after the
// loader's final answer.

#include "readergate/Upgrader.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;

class TFUpgrade final : public QDialog
{
    Q_OBJECT
public:
    // Where the window's messages go (a message box; tests replace it).
    static std::function<void(QWidget*, const QString&)> showMessage;

    TFUpgrade(const std::string& imagePath, int port, int speed, const std::string& model,
              readergate::Upgrader::Options options = {}, QWidget* parent = nullptr);
    ~TFUpgrade() override;

    QString resultText() const { return m_result; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void onFinished(bool ok, const QString& text);

    std::unique_ptr<readergate::Upgrader> m_upgrader;
    QProgressBar* m_bar;
    QLabel* m_state;
    QString m_result;
    bool m_started = false;
    bool m_loaded = false;
};
