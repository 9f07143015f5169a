/*
 * Builds the two password dialogs. TFPass only collects a masked entry, which its caller reads
 * through text() after the dialog closes. TFChPass compares two masked entries and, when they
 * match, stores their SHA-256 digest in the in-memory setup and in the option ini before closing
 * with accept. Both use the shared field helper, so no field takes more than 16 characters.
 */
#include "PasswordWindows.h"

#include "Skin.h"
#include "common/ini.h"
#include "config/TGV.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace ui {

namespace {

// Every password field is masked and capped at 16 characters, the same count that TFChPass::change
// hashes.
QLineEdit* PasswordEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(16);
    return e;
}

} // namespace

TFPass::TFPass(QWidget* parent, const QString& initial) : QDialog(parent)
{
    setObjectName(QStringLiteral("TFPass"));
    setWindowTitle(QStringLiteral("설정 비밀번호 "));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("비밀번호 "), this), 0, 0);
    m_pass = PasswordEdit(this, "EDT_PASS");
    grid->addWidget(m_pass, 0, 1);
    auto* init = new QLabel(QStringLiteral("최초 비밀번호 : \"") + initial + QStringLiteral("\""), this);
    init->setObjectName(QStringLiteral("lb_Init"));
    grid->addWidget(init, 1, 0, 1, 2);
    // Enter closes with OK, Esc with Cancel (the dialog's own keys).
    QObject::connect(m_pass, &QLineEdit::returnPressed, this, &QDialog::accept);
    setFixedWidth(300);
}

TFChPass::TFChPass(config::TGV& gv, QWidget* parent) : QDialog(parent), m_gv(gv)
{
    setObjectName(QStringLiteral("TFChPass"));
    setWindowTitle(QStringLiteral("비밀번호  변경"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("New Passwd #1"), this), 0, 0);
    m_pass1 = PasswordEdit(this, "EDT_PASS1");
    grid->addWidget(m_pass1, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("New Passwd #2"), this), 1, 0);
    m_pass2 = PasswordEdit(this, "EDT_PASS2");
    grid->addWidget(m_pass2, 1, 1);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral("변  경 "), this);
    ok->setObjectName(QStringLiteral("BT_OK"));
    // With auto-default off on both buttons, Enter in a field presses neither OK nor Cancel, so
    // only a click changes the password.
    ok->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("취  소"), this);
    cancel->setObjectName(QStringLiteral("BT_CANCEL"));
    cancel->setAutoDefault(false);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    QObject::connect(ok, &QPushButton::clicked, this, [this] { change(); });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_pass1->installEventFilter(this);
    m_pass2->installEventFilter(this);
    warn = [this](const QString& t) { QMessageBox::warning(this, windowTitle(), t); };
    inform = [this](const QString& t) { QMessageBox::information(this, windowTitle(), t); };
}

bool TFChPass::eventFilter(QObject* o, QEvent* e)
{
    // Escape in either field rejects at once and is consumed; every other event goes on to the
    // dialog's own filter.
    if ((o == m_pass1 || o == m_pass2) && e->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
        reject();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void TFChPass::change()
{
    // Mismatched entries leave the dialog open with both fields as typed, so the user can correct
    // them.
    if (m_pass1->text() != m_pass2->text()) {
        warn(QStringLiteral("비밀번호가 서로 다릅니다\r\n다시 입력 해 주세요"));
        return;
    }
    // An empty password is accepted. The digest covers the first 16 characters.
    const std::string digest = m_gv.SHA256(Cp(m_pass1->text().left(16)));
    // The in-memory setup is updated first and the ini second, so the new digest applies now and
    // after a restart.
    m_gv.Setup().Write()->PASS_WD = digest;
    common::IniWriteString("SETUP", "PASS_WD", digest, m_gv.OptionIni);
    inform(QStringLiteral("비밀번호를 변경 하였습니다 !"));
    accept();
}

} // namespace ui
