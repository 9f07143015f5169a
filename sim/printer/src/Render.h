#pragma once
// A captured ticket as a person would read it: UTF-8 text, and a PNG image of
// the paper (text on a 42-column grid, double width and height, bold and
// underline, raster images at their scale).

#include "EscPos.h"

#include <string>

namespace printersim {

// One line per printed line; an image line reads "[image <w>x<h>]".
std::string RenderText(const Ticket& ticket);

// The paper as a greyscale PNG file; false when it could not be written.
// Needs a QGuiApplication (QT_QPA_PLATFORM=offscreen without a display).
bool RenderPng(const Ticket& ticket, const std::string& path);

// Paper geometry in dots.
constexpr int kColumns = 42;
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 24;
constexpr int kLineGap = 6;
constexpr int kMargin = 12;

} // namespace printersim
