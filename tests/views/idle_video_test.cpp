// The kiosk's idle video on libmpv under a private X server: a clip made at test time by
// ffmpeg's test source plays (frames arrive) and loops; a file that does not play, or no
// file, shows the logo.

#include "platform/local_files.h"
#include "widgets/kiosk/mpv_video.h"
#include "support/test_env.h"
#include "qml_setup.h"

#include <QFile>
#include <QProcess>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>

using namespace halvex::test;

namespace {

// Hands the clips to the QML test as HalvexTest.Clips.
class Clips : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString clip MEMBER clip CONSTANT)
    Q_PROPERTY(QString broken MEMBER broken CONSTANT)
    Q_PROPERTY(QString redOverBlue MEMBER redOverBlue CONSTANT)
public:
    QString clip;
    QString broken;
    // Red in its top half, blue in its bottom half: shows which way up it is drawn.
    QString redOverBlue;
};

} // namespace

TEST(IdleVideo, PlaysLoopsAndFallsBack)
{
    // The module "Halvex" is registered by App as it loads, and the video view is App's.
    ASSERT_STREQ(halvex::MpvVideo::staticMetaObject.className(), "halvex::MpvVideo");
    const QString dir = freshDir(QStringLiteral("idle-video"));
    Clips clips;
    clips.clip = dir + QStringLiteral("/clip.mp4");
    clips.broken = dir + QStringLiteral("/broken.mp4");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                            QStringLiteral("testsrc=duration=2:size=320x240:rate=25"),
                                            QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), clips.clip});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().constData();
    // Long enough that a loaded machine grabs the picture before the clip ends and loops.
    clips.redOverBlue = dir + QStringLiteral("/red-over-blue.mp4");
    QProcess halves;
    halves.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=c=red:s=320x120:d=30:r=25"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("color=c=blue:s=320x120:d=30:r=25"), QStringLiteral("-filter_complex"),
                  QStringLiteral("vstack"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), clips.redOverBlue});
    ASSERT_TRUE(halves.waitForFinished(60000));
    ASSERT_EQ(halves.exitCode(), 0) << halves.readAllStandardError().constData();
    QFile broken(clips.broken);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4096, 'x'));
    broken.close();

    // The views live in App; a call into it keeps the library (and its QML module) linked.
    ASSERT_EQ(halvex::LocalFiles::fileName(clips.clip), QStringLiteral("clip.mp4"));
    QmlSetup setup([&clips](QQmlEngine *) { qmlRegisterSingletonInstance("HalvexTest", 1, 0, "Clips", &clips); });
    QByteArray program("ui_idle_video_test");
    char *argv[] = {program.data(), nullptr};
    EXPECT_EQ(quick_test_main_with_setup(1, argv, "idle_video", HALVEX_SOURCE_DIR "/tests/views/qml_video", &setup), 0);
}

#include "idle_video_test.moc"
