#pragma once

// A video view on libmpv's OpenGL render API: plays one file in an endless loop, scaled
// to fit on black, silent of controls. `failed` turns true when the file cannot be played.

#include <QQuickFramebufferObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

struct mpv_handle;

namespace halvex {

class MpvVideo : public QQuickFramebufferObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The video file played in a loop; empty: nothing plays.
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    /// Whether the file could not be opened or played.
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
    /// Frames drawn so far.
    Q_PROPERTY(int framesRendered READ framesRendered NOTIFY framesRenderedChanged)
    /// How many times the file started playing (the loop starts it again at its end).
    Q_PROPERTY(int starts READ starts NOTIFY startsChanged)

public:
    explicit MpvVideo(QQuickItem *parent = nullptr);
    ~MpvVideo() override;

    [[nodiscard]] Renderer *createRenderer() const override;

    [[nodiscard]] QString source() const { return m_source; }
    void setSource(const QString &source);
    [[nodiscard]] bool failed() const { return m_failed; }
    [[nodiscard]] int framesRendered() const { return m_frames; }
    [[nodiscard]] int starts() const { return m_starts; }

    // The player, shared with the renderer so that its render context is freed first.
    [[nodiscard]] std::shared_ptr<mpv_handle> player() const { return m_player; }

Q_SIGNALS:
    void sourceChanged();
    void failedChanged();
    void framesRenderedChanged();
    void startsChanged();

private:
    friend class MpvRenderer;
    Q_INVOKABLE void handleEvents();
    void setFailed(bool failed);
    void renderReady();
    void loadSource();
    void frameDrawn();

    std::shared_ptr<mpv_handle> m_player;
    QString m_source;
    bool m_failed = false;
    bool m_renderReady = false;
    int m_frames = 0;
    int m_starts = 0;
};

} // namespace halvex
