/* Looks at and acts on the top-level windows of an X display the way a window manager
 * would, for tests that run a program under Xvfb (where no window manager runs):
 *
 *   x_window_tool geometry NAME   prints "x y width height" of the mapped window NAME
 *   x_window_tool top NAME        succeeds when NAME is the topmost mapped window
 *   x_window_tool focused NAME    succeeds when NAME (or a window inside it) has the focus
 *   x_window_tool close NAME      asks NAME to close (WM_DELETE_WINDOW), as a close button does
 *   x_window_tool ping            succeeds once the display accepts connections
 *
 * NAME is the window's title. Exit status 0 on success, 1 when the answer is no, 2 when
 * there is no such window, 3 when the display cannot be reached. */
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static xcb_connection_t *connection;
static xcb_screen_t *screen;

static xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t result = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return result;
}

static int has_title(xcb_window_t window, const char *title)
{
    const xcb_atom_t properties[] = {atom("_NET_WM_NAME"), XCB_ATOM_WM_NAME};
    for (size_t i = 0; i < sizeof properties / sizeof properties[0]; ++i) {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, properties[i], XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            NULL);
        if (!reply)
            continue;
        const int length = xcb_get_property_value_length(reply);
        const int same = length == (int)strlen(title) && memcmp(xcb_get_property_value(reply), title, (size_t)length) == 0;
        free(reply);
        if (same)
            return 1;
    }
    return 0;
}

static int is_mapped(xcb_window_t window)
{
    xcb_get_window_attributes_reply_t *reply =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), NULL);
    const int mapped = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return mapped;
}

/* The mapped children of the root, bottom to top; answers their count. */
static int mapped_windows(xcb_window_t **out)
{
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), NULL);
    if (!tree)
        return 0;
    const int count = xcb_query_tree_children_length(tree);
    xcb_window_t *children = xcb_query_tree_children(tree);
    *out = malloc(sizeof(xcb_window_t) * (size_t)(count ? count : 1));
    int mapped = 0;
    for (int i = 0; i < count; ++i)
        if (is_mapped(children[i]))
            (*out)[mapped++] = children[i];
    free(tree);
    return mapped;
}

static xcb_window_t find(const char *title)
{
    xcb_window_t *windows = NULL;
    const int count = mapped_windows(&windows);
    xcb_window_t found = XCB_WINDOW_NONE;
    for (int i = count - 1; i >= 0 && found == XCB_WINDOW_NONE; --i)
        if (has_title(windows[i], title))
            found = windows[i];
    free(windows);
    return found;
}

static int is_inside(xcb_window_t window, xcb_window_t ancestor)
{
    while (window != XCB_WINDOW_NONE && window != screen->root) {
        if (window == ancestor)
            return 1;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), NULL);
        if (!tree)
            return 0;
        window = tree->parent;
        free(tree);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "ping") == 0) {
        connection = xcb_connect(NULL, NULL);
        const int reachable = !xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        return reachable ? 0 : 3;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s geometry|top|focused|close TITLE, or ping\n", argv[0]);
        return 2;
    }
    const char *command = argv[1];
    const char *title = argv[2];
    connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "no X display\n");
        return 3;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = find(title);
    if (window == XCB_WINDOW_NONE) {
        fprintf(stderr, "no mapped window titled '%s'\n", title);
        return 2;
    }
    int status = 0;
    if (strcmp(command, "geometry") == 0) {
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), NULL);
        xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), NULL);
        if (!geometry || !origin)
            status = 2;
        else
            printf("%d %d %d %d\n", origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        free(geometry);
        free(origin);
    } else if (strcmp(command, "top") == 0) {
        xcb_window_t *windows = NULL;
        const int count = mapped_windows(&windows);
        status = count > 0 && windows[count - 1] == window ? 0 : 1;
        free(windows);
    } else if (strcmp(command, "focused") == 0) {
        xcb_get_input_focus_reply_t *focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL);
        status = focus && is_inside(focus->focus, window) ? 0 : 1;
        free(focus);
    } else if (strcmp(command, "close") == 0) {
        xcb_client_message_event_t event;
        memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char *)&event);
        xcb_flush(connection);
    } else {
        fprintf(stderr, "unknown command %s\n", command);
        status = 2;
    }
    xcb_disconnect(connection);
    return status;
}
