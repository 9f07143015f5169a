#pragma once
// The look of a window from its UI.ini section: pictures, positions, fonts.
// A picture that cannot be read leaves its part in the built-in look; the
// file is logged once per run.

#include "config/TGV.h"

#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <string>
#include <string_view>

class QWidget;

namespace ui {

// CP949 text of the agent as a Qt string, and back.
QString Q(std::string_view cp949);
std::string Cp(const QString& text);

class Skin final
{
public:
    // `folder`: where relative picture names are found (the program folder).
    Skin(const config::UiSection& section, std::string folder);

    bool use() const { return m_section.use; }
    // The picture of an IMAGE_..._FILE key; null when none is named or it cannot be read.
    QPixmap picture(const std::string& key) const;
    // NAME_TOP, NAME_LEFT, NAME_WIDTH, NAME_HEIGHT; an empty rectangle when not skinned.
    QRect box(const std::string& name) const;
    // Places `w` at the box `name` when the skin has one.
    void place(QWidget* w, const std::string& name) const;
    // A label from NAME_TOP, NAME_LEFT, NAME_FONT_SIZE, NAME_FONT_COLOR (and NAME_WIDTH);
    // its height follows its font.
    void placeText(QLabel* label, const std::string& name, bool black = false) const;
    int num(const std::string& key) const { return m_section.Num(key); }

private:
    config::UiSection m_section;
    std::string m_folder;
};

// Shows a picture on a label, or keeps the label's built-in look when null.
void SetPicture(QLabel* label, const QPixmap& picture);

} // namespace ui
