#pragma once

// libmpv, opened when the first video needs it instead of being linked: the library and its
// codecs pull in some three hundred shared libraries, whose loading and relocation took most
// of the time from exec to the first IPP answer, and a station without an interface never
// plays a video.

#include <mpv/client.h>
#include <mpv/render.h>

namespace halvex {

// The functions of libmpv this program calls, by their names without "mpv_".
struct VideoLibrary {
    decltype(&::mpv_create) create;
    decltype(&::mpv_initialize) initialize;
    decltype(&::mpv_destroy) destroy;
    decltype(&::mpv_terminate_destroy) terminate_destroy;
    decltype(&::mpv_set_option_string) set_option_string;
    decltype(&::mpv_command) command;
    decltype(&::mpv_command_async) command_async;
    decltype(&::mpv_wait_event) wait_event;
    decltype(&::mpv_set_wakeup_callback) set_wakeup_callback;
    decltype(&::mpv_error_string) error_string;
    decltype(&::mpv_render_context_create) render_context_create;
    decltype(&::mpv_render_context_free) render_context_free;
    decltype(&::mpv_render_context_render) render_context_render;
    decltype(&::mpv_render_context_set_update_callback) render_context_set_update_callback;
};

// The library, opened on the first call (which also sets the C numeric locale libmpv needs);
// nullptr when it cannot be opened or lacks a function. It stays open for the process's life.
const VideoLibrary *videoLibrary();

// Why the last videoLibrary() answered nullptr.
const char *videoLibraryError();

} // namespace halvex
