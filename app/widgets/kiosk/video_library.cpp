/*
 * Opens libmpv at run time and fills a table with the addresses of its functions. videoLibrary()
 * runs open() on the first call and keeps the answer, a failure included, so there is no second
 * attempt. The reason for a failure is kept in lastError() for videoLibraryError().
 */
#include "widgets/kiosk/video_library.h"

#include <clocale>
#include <dlfcn.h>
#include <string>

namespace halvex {

namespace {

std::string &lastError()
{
    static std::string text;
    return text;
}

// Function is deduced from the table's field, so the address takes on the signature declared in
// libmpv's header.
template<typename Function>
bool resolve(void *handle, const char *name, Function &into)
{
    into = reinterpret_cast<Function>(::dlsym(handle, name));
    if (!into)
        lastError() = std::string("libmpv has no ") + name;
    return into != nullptr;
}

VideoLibrary *open()
{
    // libmpv refuses to start under a locale with decimal commas.
    std::setlocale(LC_NUMERIC, "C");
    // RTLD_NOW makes unresolved functions show up here rather than during playback; RTLD_LOCAL
    // keeps the library's symbols out of the global lookup.
    void *handle = ::dlopen(HALVEX_MPV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror() also clears it, so the text is fetched once and may be null.
        const char *why = ::dlerror();
        lastError() = why ? why : "libmpv cannot be opened";
        return nullptr;
    }
    static VideoLibrary library;
    VideoLibrary &l = library;
    // The chain stops at the first missing function, so the error names that one.
    const bool complete = resolve(handle, "mpv_create", l.create) && resolve(handle, "mpv_initialize", l.initialize)
        && resolve(handle, "mpv_destroy", l.destroy)
        && resolve(handle, "mpv_terminate_destroy", l.terminate_destroy)
        && resolve(handle, "mpv_set_option_string", l.set_option_string)
        && resolve(handle, "mpv_command", l.command) && resolve(handle, "mpv_command_async", l.command_async)
        && resolve(handle, "mpv_wait_event", l.wait_event)
        && resolve(handle, "mpv_set_wakeup_callback", l.set_wakeup_callback)
        && resolve(handle, "mpv_error_string", l.error_string)
        && resolve(handle, "mpv_render_context_create", l.render_context_create)
        && resolve(handle, "mpv_render_context_free", l.render_context_free)
        && resolve(handle, "mpv_render_context_render", l.render_context_render)
        && resolve(handle, "mpv_render_context_set_update_callback", l.render_context_set_update_callback);
    // An incomplete table is not handed out, so callers need not check single functions.
    return complete ? &library : nullptr;
}

} // namespace

const VideoLibrary *videoLibrary()
{
    // Opened once; every thread that asks afterwards gets the same answer.
    static const VideoLibrary *const library = open();
    return library;
}

const char *videoLibraryError()
{
    return lastError().c_str();
}

} // namespace halvex
