// Key presses through the X server's XTest extension. Without a display
// (headless, Wayland without XWayland) nothing is typed and the caller is told.

#include "platform/keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace platform::keyboard {

namespace {

// Maps a key number to an X keysym. 'A'..'Z' map to the lower-case letter keysyms (shift is sent
// separately), '0'..'9' map to the digit keysyms, and the listed codes map to editing and
// punctuation keys. Anything else gives NoSymbol. Example: 'C' gives XK_a + 2, which is XK_c.
KeySym keysymFor(int vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9')
        return XK_0 + (vk - '0');
    switch (vk) {
    case 8:
        return XK_BackSpace;
    case 9:
        return XK_Tab;
    case 13:
        return XK_Return;
    case 27:
        return XK_Escape;
    case 32:
        return XK_space;
    case 186:
        return XK_semicolon;
    case 187:
        return XK_equal;
    case 188:
        return XK_comma;
    case 189:
        return XK_minus;
    case 190:
        return XK_period;
    case 191:
        return XK_slash;
    case 192:
        return XK_grave;
    case 219:
        return XK_bracketleft;
    case 220:
        return XK_backslash;
    case 221:
        return XK_bracketright;
    case 222:
        return XK_apostrophe;
    default:
        return NoSymbol;
    }
}

} // namespace

bool typeKeys(const std::vector<Key>& keys, std::string* why)
{
    // An unset or empty DISPLAY fails before any connection is tried.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        if (why)
            *why = "no display";
        return false;
    }
    Display* dpy = XOpenDisplay(display);
    if (!dpy) {
        if (why)
            *why = std::string("cannot open display ") + display;
        return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
        XCloseDisplay(dpy);
        if (why)
            *why = "no XTest extension";
        return false;
    }
    // Every key is resolved before any event is sent, so one unmappable key means nothing at all
    // is typed. XKeysymToKeycode returns 0 when no key of the current layout produces the keysym.
    std::vector<std::pair<KeyCode, bool>> codes;
    for (const Key& k : keys) {
        const KeySym sym = keysymFor(k.vk);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) {
            XCloseDisplay(dpy);
            if (why)
                *why = "no key for virtual key " + std::to_string(k.vk);
            return false;
        }
        codes.emplace_back(code, k.shift);
    }
    // Left Shift wraps only keys whose shift flag is set, one key at a time: shift down, key down,
    // key up, shift up.
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    for (const auto& [code, shifted] : codes) {
        if (shifted)
            XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (shifted)
            XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    }
    // XFlush sends the queued fake events to the server before the connection closes.
    XFlush(dpy);
    XCloseDisplay(dpy);
    return true;
}

} // namespace platform::keyboard
