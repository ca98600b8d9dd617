#pragma once

// The library of the views' own Qt Quick items (the video surface and the painted print
// preview, QML module Halvex.Items). App opens it by name only when it builds the interface,
// so a station that runs without a display never loads Qt Quick at all.

// The library's file name, as App opens it.
#define HALVEX_VIEW_ITEMS_LIBRARY "libhalvex_view_items.so"
// The entry point App calls once the library is open, before the first view is loaded.
#define HALVEX_VIEW_ITEMS_ENTRY "halvex_prepare_view_items"

extern "C" {
// Chooses the controls' style (Material) for the views about to be loaded.
void halvex_prepare_view_items();
}
