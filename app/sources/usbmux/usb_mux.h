#pragma once

// Bindings of the USB mux shim library (libusbmux_shim), loaded at run time from the
// folder of the App library: lists USB-attached capture devices, reads a device's name
// and starts and stops local port forwards to a device port. A missing library only
// makes USB unavailable.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex {

// One device as the shim lists it.
struct UsbMuxDeviceInfo {
    quint32 handle = 0;
    qint32 pid = 0;
    qint32 connType = 0;  // 1: attached by USB
    QString udid;

    // "UsbMuxDeviceInfo(handle=1, pid=2, udid=..., connType=1)"
    [[nodiscard]] QString toString() const;
};

// A failure of the shim, with its return code where it gave one.
class UsbMuxError : public std::runtime_error
{
public:
    explicit UsbMuxError(QString message, std::optional<int> code = std::nullopt);

    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] std::optional<int> code() const { return m_code; }
    // "UsbMuxError(<code>): <message>"
    [[nodiscard]] QString toString() const;

private:
    QString m_message;
    std::optional<int> m_code;
};

class UsbMuxProxy;
struct UsbMuxApi;

class UsbMux : public std::enable_shared_from_this<UsbMux>
{
public:
    // The shim's file name.
    static inline const QString libraryFileName = QStringLiteral("libusbmux_shim.so");

    // Opens the shim beside the App library (or at libraryPath when given). Opening never throws.
    static std::shared_ptr<UsbMux> open(std::optional<QString> libraryPath = std::nullopt);
    ~UsbMux();
    UsbMux(const UsbMux &) = delete;
    UsbMux &operator=(const UsbMux &) = delete;

    // Whether the library could be opened.
    [[nodiscard]] bool isAvailable() const { return m_available; }
    // Where the library was looked for.
    [[nodiscard]] const QString &libraryPath() const { return m_path; }

    // Every device the shim lists, in its order. Throws UsbMuxError.
    [[nodiscard]] std::vector<UsbMuxDeviceInfo> listDevices();
    // The device's name. Throws std::invalid_argument for an empty udid, UsbMuxError.
    [[nodiscard]] QString getDeviceName(const QString &udid);
    // Starts a forward from localPort (0..65535) to the device's devicePort.
    // Throws std::invalid_argument for a bad port, UsbMuxError.
    [[nodiscard]] std::shared_ptr<UsbMuxProxy> startProxy(const QString &udid, int localPort, int devicePort);
    // The text of the shim's latest failure.
    [[nodiscard]] QString lastErrorMessage();

    // The folder beside the App library, where the shim ships.
    [[nodiscard]] static QString defaultLibraryFolder();

private:
    friend class UsbMuxProxy;
    explicit UsbMux(QString path);
    // The named function of the shim; throws UsbMuxError when the library or it is missing.
    void *symbol(const char *name);
    int stopForward(void *handle);

    QString m_path;
    void *m_library = nullptr;
    bool m_available = false;
    std::unique_ptr<UsbMuxApi> m_api;
};

// One running forward. Shared by every Device entry that holds it; the forward stops on
// close() or when the last holder lets go.
class UsbMuxProxy
{
public:
    ~UsbMuxProxy();
    UsbMuxProxy(const UsbMuxProxy &) = delete;
    UsbMuxProxy &operator=(const UsbMuxProxy &) = delete;

    // Stops the forward once; throws UsbMuxError when the shim refused (the proxy is closed anyway).
    void close();
    [[nodiscard]] bool isClosed() const { return m_closed; }

private:
    friend class UsbMux;
    UsbMuxProxy(std::shared_ptr<UsbMux> mux, void *handle);

    std::shared_ptr<UsbMux> m_mux;
    void *m_handle = nullptr;
    bool m_closed = false;
};

} // namespace halvex
