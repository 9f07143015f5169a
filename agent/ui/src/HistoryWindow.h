#pragma once
// `TFHistory`: the transactions of `TranLog` by host date, 25 rows a page,
// the details of the selected row, Ctrl+C, and the cancellation of an
// approved credit or cash-receipt payment: an ordinary POS request sent to
// the agent's own request socket by a worker thread, its result shown and
// the confirmed row marked on the main thread.

#include "storage/TransactionDb.h"

#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <functional>
#include <string>
#include <vector>

namespace config {
class TGV;
}

namespace ui {

// Grid and detail titles of a row by its code and result.
QString GridTitle(const std::string& code, bool approved);
QString DetailTitle(const std::string& code, bool approved);
// The cancel request of a row (34 fields, "^" after each); empty code for kinds that cannot be cancelled.
std::string CancelRequest(const storage::TranLogRecord& row, bool multiVan);

class TFHistory final : public QDialog
{
public:
    TFHistory(config::TGV& gv, int requestPort, QWidget* parent = nullptr);
    ~TFHistory() override;

    void search();
    void loadPage(int page);
    void next();
    void prev();
    void goToPage(); // Enter in ET_Page
    void showDetail(int row);
    void copyRow();
    // The double click: an approved, not yet cancelled payment is cancelled.
    void doubleClick(int row);
    void cancelClick();
    // The reply of a cancel exchange (result code, reply or error text) for
    // the row confirmed with that host date and time.
    void showResult(int result, const std::string& reply, const std::string& trymd, const std::string& trhms);

    int page() const { return m_page; }
    int totalPages() const { return m_total; }
    const std::vector<storage::TranLogRecord>& rows() const { return m_rows; }
    template <class T> T* control(const char* name) const { return findChild<T*>(QString::fromLatin1(name)); }
    // Message boxes and the Yes/No question; tests replace them.
    std::function<void(const QString&)> inform;
    std::function<bool(const QString&)> ask;
    // Called on the main thread when a cancel result was shown (tests wait on it).
    std::function<void()> onResult;

protected:
    bool eventFilter(QObject* o, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void count();
    void startWorker(const storage::TranLogRecord& row);

    config::TGV& m_gv;
    int m_port;
    std::string m_start, m_end;
    int m_page = 1, m_total = 1;
    int64_t m_count = 0;
    int m_cur = -1;
    std::vector<storage::TranLogRecord> m_rows;
    QTableWidget* m_grid;
    QDateEdit *m_startDate, *m_endDate;
    QLineEdit* m_pageEdit;
    QLabel* m_totalLabel;
    QWidget *m_detail, *m_msg;
};

} // namespace ui
