/*
 * Plays a video with libmpv and draws its frames into a Qt Quick framebuffer item. MpvVideo
 * creates the player and lives on the GUI thread, while MpvRenderer owns the render context and
 * works on the render thread; news from the renderer and from the player's threads reaches the
 * item through queued calls. A file is loaded once a source is set and renderReady() has arrived,
 * whichever comes last. Afterwards the player's wakeup leads to handleEvents(), which counts
 * starts and catches playback errors.
 */
#include "widgets/kiosk/mpv_video.h"

#include "platform/log.h"
#include "widgets/kiosk/video_library.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QPointer>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>

#include <clocale>

#include <mpv/render_gl.h>

namespace halvex {

namespace {

// Only called where a player exists, so the library is open.
const VideoLibrary &mpv()
{
    return *videoLibrary();
}

// Looks up OpenGL functions for libmpv in the context current on the calling thread; without one
// there is no address to give.
void *procAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(QByteArray(name))) : nullptr;
}

} // namespace

// Draws the player's picture into the item's framebuffer on the render thread.
class MpvRenderer : public QQuickFramebufferObject::Renderer
{
public:
    // createRenderer() is const and hands over a const item, yet the queued calls must change it,
    // hence the cast. The copied shared pointer keeps the player alive even if the item goes
    // first.
    explicit MpvRenderer(const MpvVideo *item)
        : m_item(const_cast<MpvVideo *>(item))
        , m_player(item->player())
    {
    }

    ~MpvRenderer() override
    {
        // The render context has to be freed before the player is terminated. This body runs
        // before the member m_player lets go of its share, which gives that order.
        if (m_context)
            mpv().render_context_free(m_context);
    }

    QOpenGLFramebufferObject *createFramebufferObject(const QSize &size) override
    {
        // Qt calls this with the OpenGL context current, which libmpv needs for setting up. It is
        // called again for each new size, so an existing context is kept.
        if (!m_context && m_player) {
            mpv_opengl_init_params gl{procAddress, nullptr};
            // With advanced control off, render() may draw without calling
            // mpv_render_context_update() first.
            int advanced = 0;
            mpv_render_param params[] = {
                {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
                {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                {MPV_RENDER_PARAM_INVALID, nullptr},
            };
            if (mpv().render_context_create(&m_context, m_player.get(), params) < 0) {
                m_context = nullptr;
                // The item's state changes only on its own thread, so the failure is posted there.
                QMetaObject::invokeMethod(m_item, [item = m_item] { if (item) item->setFailed(true); },
                                          Qt::QueuedConnection);
            } else {
                QMetaObject::invokeMethod(m_item, [item = m_item] { if (item) item->renderReady(); },
                                          Qt::QueuedConnection);
                // libmpv may call this from any thread and allows no calls into its API from it,
                // so it merely queues an update(), which later leads to render(). The context
                // pointer is the address of m_item, a member that outlives the render context.
                mpv().render_context_set_update_callback(m_context, [](void *ctx) {
                    auto *item = static_cast<QPointer<MpvVideo> *>(ctx);
                    QMetaObject::invokeMethod(item->data(), [item = *item] { if (item) item->update(); },
                                              Qt::QueuedConnection);
                }, &m_item);
            }
        }
        return QQuickFramebufferObject::Renderer::createFramebufferObject(size);
    }

    void render() override
    {
        if (!m_context)
            return;
        QOpenGLFramebufferObject *fbo = framebufferObject();
        mpv_opengl_fbo target{int(fbo->handle()), fbo->width(), fbo->height(), 0};
        // Unflipped into an FBO is OpenGL's own bottom-up order, which the item shows upright.
        int flip = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &target},
            {MPV_RENDER_PARAM_FLIP_Y, &flip},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv().render_context_render(m_context, params);
        // libmpv leaves OpenGL state changed, which would spoil what the scene graph draws next.
        QQuickOpenGLUtils::resetOpenGLState();
        QMetaObject::invokeMethod(m_item, [item = m_item] { if (item) item->frameDrawn(); }, Qt::QueuedConnection);
    }

private:
    QPointer<MpvVideo> m_item;
    std::shared_ptr<mpv_handle> m_player;
    mpv_render_context *m_context = nullptr;
};

MpvVideo::MpvVideo(QQuickItem *parent)
    : QQuickFramebufferObject(parent)
{
    // libmpv reads numbers in the C locale.
    std::setlocale(LC_NUMERIC, "C");
    // An item without a player stays usable: setSource() still stores the path but plays nothing.
    // m_failed is set directly, as nothing can be connected to the signal during construction.
    if (!videoLibrary()) {
        log::error(QStringLiteral("The idle video cannot be played: %1").arg(QString::fromUtf8(videoLibraryError())),
                   QStringLiteral("kiosk"));
        m_failed = true;
        return;
    }
    mpv_handle *handle = mpv().create();
    if (!handle) {
        m_failed = true;
        return;
    }
    // The last owner, item or renderer, terminates the player.
    m_player = std::shared_ptr<mpv_handle>(handle, [](mpv_handle *h) { mpv().terminate_destroy(h); });
    // Makes the player draw through the render API instead of opening a window of its own.
    mpv().set_option_string(handle, "vo", "libmpv");
    mpv().set_option_string(handle, "hwdec", "no");
    // The loop runs over the playlist, not within the file: each round loads the file anew and
    // raises FILE_LOADED, which is what m_starts counts. Looping the file itself would just seek
    // back.
    mpv().set_option_string(handle, "loop-file", "no");
    mpv().set_option_string(handle, "loop-playlist", "yes");
    mpv().set_option_string(handle, "keepaspect", "yes");
    mpv().set_option_string(handle, "background", "color");
    mpv().set_option_string(handle, "terminal", "no");
    mpv().set_option_string(handle, "osc", "no");
    mpv().set_option_string(handle, "input-default-bindings", "no");
    mpv().set_option_string(handle, "scale", "bilinear");
    if (mpv().initialize(handle) < 0) {
        m_player.reset();
        m_failed = true;
        return;
    }
    // The player wakes us from its own thread; the event handling runs on ours.
    mpv().set_wakeup_callback(handle, [](void *ctx) {
        QMetaObject::invokeMethod(static_cast<MpvVideo *>(ctx), &MpvVideo::handleEvents, Qt::QueuedConnection);
    }, this);
}

MpvVideo::~MpvVideo()
{
    if (m_player) {
        // The callback holds a bare pointer to this item, so it is removed first. The explicit
        // stop is needed because a renderer may still hold the player and keep it running.
        mpv().set_wakeup_callback(m_player.get(), nullptr, nullptr);
        const char *stop[] = {"stop", nullptr};
        mpv().command(m_player.get(), stop);
    }
}

QQuickFramebufferObject::Renderer *MpvVideo::createRenderer() const
{
    return new MpvRenderer(this);
}

void MpvVideo::setSource(const QString &source)
{
    if (source == m_source)
        return;
    m_source = source;
    Q_EMIT sourceChanged();
    if (!m_player)
        return;
    if (source.isEmpty()) {
        const char *stop[] = {"stop", nullptr};
        mpv().command_async(m_player.get(), 0, stop);
        return;
    }
    // A path that leads to no file never reaches the player.
    if (!QFileInfo(source).isFile()) {
        setFailed(true);
        return;
    }
    // Clears the failure of an earlier source, since renderReady() loads nothing while m_failed is
    // set. If the render context is not there yet, renderReady() picks up m_source later.
    setFailed(false);
    if (m_renderReady)
        loadSource();
}

void MpvVideo::renderReady()
{
    m_renderReady = true;
    if (!m_source.isEmpty() && !m_failed)
        loadSource();
}

// Only once the picture has somewhere to go: a file started before the render context exists
// finds no video output and ends as "no audio or video data played".
void MpvVideo::loadSource()
{
    // The named array keeps the path's bytes alive until the command has been handed over; libmpv
    // copies its arguments.
    const QByteArray path = m_source.toUtf8();
    const char *load[] = {"loadfile", path.constData(), "replace", nullptr};
    mpv().command_async(m_player.get(), 0, load);
}

void MpvVideo::setFailed(bool failed)
{
    if (m_failed == failed)
        return;
    m_failed = failed;
    Q_EMIT failedChanged();
}

void MpvVideo::frameDrawn()
{
    ++m_frames;
    Q_EMIT framesRenderedChanged();
}

void MpvVideo::handleEvents()
{
    // One wakeup can stand for several events, so the queue is emptied on each call. A timeout of
    // 0 never blocks the GUI thread and yields MPV_EVENT_NONE once nothing is left.
    while (m_player) {
        mpv_event *event = mpv().wait_event(m_player.get(), 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        if (event->event_id == MPV_EVENT_FILE_LOADED) {
            ++m_starts;
            Q_EMIT startsChanged();
        } else if (event->event_id == MPV_EVENT_END_FILE) {
            const auto *end = static_cast<mpv_event_end_file *>(event->data);
            // Files also end normally, at each round of the loop, or through a stop or a
            // replacement; those are no failures.
            if (end && end->reason == MPV_END_FILE_REASON_ERROR) {
                log::error(QStringLiteral("The idle video cannot be played: %1")
                               .arg(QString::fromUtf8(mpv().error_string(end->error))), QStringLiteral("kiosk"));
                setFailed(true);
                // A looping playlist of one broken file would retry forever.
                const char *stop[] = {"stop", nullptr};
                mpv().command_async(m_player.get(), 0, stop);
            }
        }
    }
}

} // namespace halvex
