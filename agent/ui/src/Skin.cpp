/*
 * Reads a window's look from its UI section. It converts names between CP949 and Qt strings, finds
 * pictures (relative names are resolved against the given folder) and applies boxes, font sizes
 * and colours to widgets. Nothing is applied when the section is not in use. A picture that cannot
 * be read is logged once per path for the whole process, through a shared set guarded by a mutex.
 */
#include "Skin.h"

#include "platform/cp949.h"

#include <QFileInfo>
#include <QWidget>

#include <mutex>
#include <set>

namespace ui {

QString Q(std::string_view cp949)
{
    return QString::fromStdString(platform::cp949ToUtf8(cp949));
}

std::string Cp(const QString& text)
{
    return platform::utf8ToCp949(text.toStdString());
}

Skin::Skin(const config::UiSection& section, std::string folder)
    : m_section(section), m_folder(std::move(folder))
{
}

QPixmap Skin::picture(const std::string& key) const
{
    if (!m_section.use)
        return {};
    const std::string name = m_section.Image(key);
    if (name.empty())
        return {};
    QString path = Q(name);
    // Relative names are resolved against the folder; absolute paths are used unchanged.
    if (QFileInfo(path).isRelative())
        path = Q(m_folder) + QLatin1Char('/') + path;
    QPixmap p(path);
    if (p.isNull()) {
        static std::mutex lock;
        static std::set<QString> told;
        bool first = false;
        {
            std::lock_guard g(lock);
            // `insert` reports a new entry only the first time a path is seen, so later failures
            // of the same file are not logged again.
            first = told.insert(path).second;
        }
        if (first)
            config::TGV::Log("[" + config::TGV::TimeStamp() + "][Skin Image     ][" + key + "][" + name +
                             "][not readable: built-in look]");
    }
    return p;
}

QRect Skin::box(const std::string& name) const
{
    if (!m_section.use)
        return {};
    return {num(name + "_LEFT"), num(name + "_TOP"), num(name + "_WIDTH"), num(name + "_HEIGHT")};
}

void Skin::place(QWidget* w, const std::string& name) const
{
    const QRect r = box(name);
    // A box without a positive width and height leaves the widget where the built-in layout put
    // it.
    if (r.width() > 0 && r.height() > 0)
        w->setGeometry(r);
}

void Skin::placeText(QLabel* label, const std::string& name, bool black) const
{
    if (!m_section.use)
        return;
    QFont f = label->font();
    if (const int size = num(name + "_FONT_SIZE"); size > 0)
        f.setPointSize(size);
    label->setFont(f);
    if (!black) {
        // The colour is a Windows colour value: 0x00BBGGRR.
        const int c = num(name + "_FONT_COLOR");
        QPalette pal = label->palette();
        // Example: 0x00336699 gives red 0x99, green 0x66, blue 0x33.
        pal.setColor(QPalette::WindowText, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
        label->setPalette(pal);
    }
    const int width = num(name + "_WIDTH") > 0 ? num(name + "_WIDTH") : label->width();
    // The height follows the font's line height, not any value from the skin.
    label->setGeometry(num(name + "_LEFT"), num(name + "_TOP"), width, label->fontMetrics().height());
}

void SetPicture(QLabel* label, const QPixmap& picture)
{
    // A null picture leaves the label's current look unchanged.
    if (!picture.isNull()) {
        label->setPixmap(picture);
        label->setScaledContents(true);
    }
}

} // namespace ui
