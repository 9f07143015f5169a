#pragma once
// `TFSET01`, the settings window: the settings of OPTION.ini and the VAN
// table (the memory table `RM`) edited in memory and written only by the
// save; closing reloads both files. `TFDown` (merchant download) and
// `TFAddVAN` (a further VAN) add rows to `RM`. `TMyComboBox` is the combo
// box with stored values behind its items.

#include "common/expected.h"
#include "config/TGV.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include <functional>
#include <string>
#include <vector>

namespace ui {

class TMyComboBox final : public QComboBox
{
public:
    TMyComboBox(const char* name, QWidget* parent);
    // Items shown and the values stored for them; an empty value list stores the text.
    void setItems(const QStringList& items, const QStringList& values = {});
    QStringList ItemValues;
    // Selects the first item whose value equals `value`; item 0 and false when none does.
    bool SelectValue(const QString& value);
    QString value() const;
};

// What the windows need from outside the settings module.
struct SettingsServices
{
    // The merchant download of the approval module: the result text or the error.
    std::function<common::Expected<std::string>(const std::string& businessNo, const std::string& terminalNo,
                                                const std::string& vendorCode, const std::string& phone,
                                                const std::string& host, int port)>
        downShop;
    // Stops and starts the HTTP server on the new port.
    std::function<void()> restartHttp;
    // Closes the terminal's port (the device I/O module reopens it on its reset).
    std::function<void()> closeDevice;
    // Resets the device I/O module.
    std::function<void()> resetDevice;
    // The UnionPay PIN key download request (D3 over serial and relay).
    std::function<void()> unionPayPinDownload;
    // Serial ports present, as numbers ascending; unset: common::ListSerialPorts.
    std::function<std::vector<std::string>()> listPorts;
    // Message boxes (kind 'i' information, 'w' warning) and Yes/No questions; unset: Qt boxes.
    std::function<void(char kind, const QString& text)> message;
    std::function<bool(const QString& text)> ask;
};

class TFSET01;

class TFDown final : public QDialog
{
public:
    TFDown(TFSET01& settings, QWidget* parent);
    void download();
    void setMode(int mode); // 0 live, 1 test
    QLineEdit *id, *pass, *tel, *downIp, *downPort, *dcd;
    QComboBox* gb;

private:
    TFSET01& m_set;
    QLabel* m_mess;
};

class TFAddVAN final : public QDialog
{
public:
    TFAddVAN(TFSET01& settings, const config::VanRow& from, QWidget* parent);
    void save();
    QComboBox* van;
    QLineEdit *tid, *name, *owner, *busid, *telno, *addr, *ip, *port;
    QCheckBox* tcp;

private:
    TFSET01& m_set;
};

class TFSET01 final : public QDialog
{
public:
    TFSET01(config::TGV& gv, SettingsServices services, QWidget* parent = nullptr);
    ~TFSET01() override;

    // ---- the memory table RM ----
    std::vector<config::VanRow>& RM() { return m_rm; }
    int current() const { return m_cur; }
    void setCurrent(int row); // shows the row in the detail boxes
    void refreshGrid();
    // Deletes the current row after the confirmation.
    void deleteCurrent();
    // True when `van` with `tid` (trimmed) is in RM: the four-line warning is shown.
    bool duplicate(const std::string& van, const std::string& tid);

    void save();
    void openDownload();
    void openAddVan();
    void modeChanged();

    template <class T> T* control(const char* name) const { return findChild<T*>(QString::fromLatin1(name)); }
    config::TGV& gv() { return m_gv; }
    const SettingsServices& services() const { return m_svc; }
    void message(char kind, const QString& text) const;
    bool ask(const QString& text) const;

private:
    struct Binding;
    void build();
    void load();
    void detailEdited(QLineEdit* e);
    QWidget* m_shareBox = nullptr;

    config::TGV& m_gv;
    SettingsServices m_svc;
    std::vector<config::VanRow> m_rm;
    int m_cur = -1;
    bool m_filling = false;
    std::string m_httpPort;
    std::vector<Binding> m_bindings;
    QTableWidget* m_grid = nullptr;
};

} // namespace ui
