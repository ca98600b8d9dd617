#pragma once

// Input through the X server, as a person's mouse and keyboard give it: XTEST fake input
// events on the display Qt's xcb platform draws on (tests/support/with-xvfb). The events go
// the whole way a real click goes (server, xcb, Qt's event queue, the window's popups).
// Without an X display (offscreen) nothing is sent and every call answers false.

#include <QPoint>

struct xcb_connection_t;

namespace halvex::test {

class XRealInput
{
public:
    XRealInput();
    ~XRealInput();
    XRealInput(const XRealInput &) = delete;
    XRealInput &operator=(const XRealInput &) = delete;

    [[nodiscard]] bool available() const { return m_opcode != 0; }
    // Moves the pointer to the screen position and presses and releases the left button.
    bool click(QPoint screenPosition);
    bool move(QPoint screenPosition);
    // Presses and releases the key of the X key code (9 is Escape on Xvfb's keymap).
    bool key(int keycode);

private:
    bool fake(int type, int detail, QPoint position = {}, bool moveToo = false);

    xcb_connection_t *m_connection = nullptr;
    unsigned m_root = 0;
    int m_opcode = 0;
};

} // namespace halvex::test
