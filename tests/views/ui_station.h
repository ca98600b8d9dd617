#pragma once

// The views' test bench: the real controllers over a fresh database in a data folder of
// their own, the fake cloud service, the private cupsd of the fixture (when the test runs
// under it), a web server on a free loopback port, the provider scope that hands them to
// the views, and a recording stand-in for the desktop services.

#include "fakes/fake_cloud_service.h"
#include "fakes/fake_companion_device.h"
#include "platform/desktop_services.h"
#include "shell/providers.h"
#include "shell/station_builder.h"
#include "x_real_input.h"

#include <QObject>
#include <QQuickItem>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace halvex {
class PhotoStore;
} // namespace halvex

namespace halvex::test {

// Records what the views asked of the desktop; opening can be made to fail.
class RecordingDesktop : public DesktopServices
{
public:
    bool openUrl(const QUrl &url) override
    {
        openedUrls << url.toString();
        return opens;
    }
    bool openFolder(const QString &path) override
    {
        openedFolders << path;
        return opens;
    }
    void setClipboardText(const QString &text) override { clipboard = text; }
    bool closeWindows() override
    {
        ++closeRequests;
        return true;
    }
    void exitProcess(int code) override { exitCodes << code; }

    QStringList openedUrls;
    QStringList openedFolders;
    QString clipboard;
    int closeRequests = 0;
    QList<int> exitCodes;
    bool opens = true;
};

struct UiStationOptions {
    // The remote configuration's values (a JSON object text).
    QByteArray remoteConfig = "{}";
    QStringList settings;  // "key=<json>" records put into store "settings" before start
};

class UiStation : public QObject
{
    Q_OBJECT
    /// The fake cloud's base address.
    Q_PROPERTY(QString cloudUrl READ cloudUrl CONSTANT)
    /// The fake staging cloud's base address.
    Q_PROPERTY(QString stagingUrl READ stagingUrl CONSTANT)
    /// The web server's address ("http://127.0.0.1:<port>").
    Q_PROPERTY(QString webUrl READ webUrl CONSTANT)
    /// The fake companion device's port (on 127.0.0.1).
    Q_PROPERTY(int devicePort READ devicePort CONSTANT)
    /// The data folder.
    Q_PROPERTY(QString dataFolder MEMBER dataFolder CONSTANT)
public:
    explicit UiStation(const QString &name, UiStationOptions options = {});
    ~UiStation() override;

    [[nodiscard]] QString cloudUrl() const { return cloud.baseUrl(); }
    [[nodiscard]] QString stagingUrl() const { return staging.baseUrl(); }
    /// Whether a cloud login is stored ("auth-store" holds a record).
    Q_INVOKABLE bool hasStoredLogin();
    /// Signs in to the fake cloud as the test account (not through a view).
    Q_INVOKABLE bool signIn();
    [[nodiscard]] QString webUrl() const;
    [[nodiscard]] int devicePort() const { return device.port(); }
    /// Whether the fake device answers its connection check with 200 (else 503).
    Q_INVOKABLE void setDeviceConnectable(bool connectable) { device.setConnectable(connectable); }
    /// A loopback port nothing listens on.
    Q_INVOKABLE int closedPort() const;

    /// A record of store "settings" as stored (undefined when none).
    Q_INVOKABLE QVariant storedSetting(const QString &key);
    /// The status of a GET to the web server (with a PIN header when pin is not empty).
    Q_INVOKABLE int webStatus(const QString &path, const QString &pin = {});
    /// What the views asked the desktop for.
    Q_INVOKABLE QStringList openedUrls() const { return desktop->openedUrls; }
    Q_INVOKABLE QStringList openedFolders() const { return desktop->openedFolders; }
    Q_INVOKABLE QString clipboard() const { return desktop->clipboard; }
    Q_INVOKABLE void setDesktopOpens(bool opens) { desktop->opens = opens; }
    Q_INVOKABLE int closeRequests() const { return desktop->closeRequests; }
    /// Whether the path exists.
    Q_INVOKABLE bool exists(const QString &path) const;
    /// Writes a small file (making its folder).
    Q_INVOKABLE void writeFile(const QString &path);
    /// Whether the fake cloud would accept the token the account controller holds.
    Q_INVOKABLE bool signedInAtCloud() const;

    /// Saves a picture of the window that holds the item to <screenshot dir>/<name>.png.
    Q_INVOKABLE bool grab(QObject *item, const QString &name);

    /// Whether input can go through the X server (a display with XTEST: tests/support/with-xvfb).
    Q_INVOKABLE bool realInputAvailable();
    /// Clicks the item's point (its centre by default) with the X server's pointer.
    Q_INVOKABLE bool realClick(QQuickItem *item, qreal x = -1, qreal y = -1);
    /// Moves the X server's pointer over the item's point (its centre by default).
    Q_INVOKABLE bool realMove(QQuickItem *item, qreal x = -1, qreal y = -1);
    /// Presses and releases the Escape key on the X server's keyboard.
    Q_INVOKABLE bool realEscape();
    /// Reads the item's rendered pixels: {background, foreground, ratio}, the commonest colour,
    /// the pixel that stands out most from it and their contrast ratio (WCAG).
    Q_INVOKABLE QVariantMap renderedContrast(QQuickItem *item);

    // Runs one Qt Quick Test file against this station; answers the number of failures.
    int runQuickTest(const QString &file);

    fakes::FakeCloudService cloud;
    // The staging environment's stand-in.
    fakes::FakeCloudService staging;
    fakes::FakeCompanionDevice device;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    // The controllers, built as start-up builds them.
    StationBuilder station;
    QString dataFolder;
    std::shared_ptr<PhotoStore> photos;
    std::unique_ptr<ProviderScope> scope;
    std::unique_ptr<XRealInput> realInput;
};

} // namespace halvex::test
