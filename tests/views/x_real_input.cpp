/*
 * Sends pointer and key events by writing XTEST requests straight to an xcb connection. The
 * constructor connects, takes the root window and asks for the extension; if that fails the opcode
 * stays 0, and fake then refuses to send. Moves, clicks and key strokes are chains of fake calls
 * that stop at the first one to fail.
 */
#include "x_real_input.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

namespace halvex::test {

namespace {

// XTEST's FakeInput request (the extension's minor code 2), laid out as the protocol has it.
struct FakeInputRequest {
    uint8_t majorOpcode;
    uint8_t minorOpcode;
    uint16_t length;  // in 4-byte words
    uint8_t type;     // 2 KeyPress, 3 KeyRelease, 4 ButtonPress, 5 ButtonRelease, 6 MotionNotify
    uint8_t detail;
    uint8_t pad0[2];
    uint32_t time;
    uint32_t root;
    uint8_t pad1[8];
    int16_t rootX;
    int16_t rootY;
    uint8_t pad2[7];
    uint8_t deviceId;
};
// The struct is sent byte for byte, so padding added by the compiler would shift the fields. 36
// bytes are 9 words.
static_assert(sizeof(FakeInputRequest) == 36);

} // namespace

XRealInput::XRealInput()
{
    if (!std::getenv("DISPLAY"))
        return;
    m_connection = xcb_connect(nullptr, nullptr);
    // xcb returns an object even when connecting fails, so the pointer is kept for the destructor
    // to free.
    if (xcb_connection_has_error(m_connection))
        return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    const char name[] = "XTEST";
    xcb_query_extension_reply_t *reply = xcb_query_extension_reply(
        m_connection, xcb_query_extension(m_connection, uint16_t(std::strlen(name)), name), nullptr);
    if (reply && reply->present)
        m_opcode = reply->major_opcode;
    std::free(reply);
}

XRealInput::~XRealInput()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool XRealInput::fake(int type, int detail, QPoint position, bool moveToo)
{
    if (!available())
        return false;
    FakeInputRequest request{};
    request.minorOpcode = 2;
    request.type = uint8_t(type);
    request.detail = uint8_t(detail);
    request.root = moveToo ? m_root : 0;
    request.rootX = int16_t(position.x());
    request.rootY = int16_t(position.y());
    // xcb fills in the major opcode and the length; the two iovecs before the request are its own.
    static xcb_extension_t extension = {"XTEST", 0};
    static const xcb_protocol_request_t protocol = {2, &extension, 2, 1};
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    // The slot for padding stays empty, since 36 is already a multiple of 4.
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const xcb_void_cookie_t cookie{xcb_send_request(m_connection, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    // Waits for the server's verdict, so one event has been handled before the next is sent.
    xcb_generic_error_t *error = xcb_request_check(m_connection, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
}

bool XRealInput::move(QPoint screenPosition)
{
    return fake(XCB_MOTION_NOTIFY, 0, screenPosition, true);
}

bool XRealInput::click(QPoint screenPosition)
{
    return move(screenPosition) && fake(XCB_BUTTON_PRESS, 1) && fake(XCB_BUTTON_RELEASE, 1);
}

bool XRealInput::key(int keycode)
{
    return fake(XCB_KEY_PRESS, keycode) && fake(XCB_KEY_RELEASE, keycode);
}

} // namespace halvex::test
