#pragma once
// `TFPass` (the settings password prompt) and `TFChPass` (the password change).

#include <QDialog>
#include <QLineEdit>

namespace config {
class TGV;
}

namespace ui {

class TFPass final : public QDialog
{
public:
    // `initial`: the password that applies while none is set (shown below the field).
    explicit TFPass(QWidget* parent = nullptr, const QString& initial = QStringLiteral("907358"));
    QString text() const { return m_pass->text(); }
    QLineEdit* edit() const { return m_pass; }

private:
    QLineEdit* m_pass;
};

// Writes PASS_WD itself (the digest of the first 16 characters) at once.
class TFChPass final : public QDialog
{
public:
    TFChPass(config::TGV& gv, QWidget* parent = nullptr);
    QLineEdit* first() const { return m_pass1; }
    QLineEdit* second() const { return m_pass2; }
    void change();

    // Message boxes; a test replaces them.
    std::function<void(const QString&)> warn, inform;

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    config::TGV& m_gv;
    QLineEdit* m_pass1;
    QLineEdit* m_pass2;
};

} // namespace ui
