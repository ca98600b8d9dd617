/*
 * Loads the shim library at run time and wraps its C functions in calls that throw UsbMuxError on
 * failure. open() makes the shared UsbMux, and the udids that listDevices() reports are what
 * getDeviceName() and startProxy() take. Each function pointer is looked up through symbol() on
 * first use and kept in m_api; a lookup that throws leaves the pointer null, so the next call
 * tries again. A proxy holds a shared reference to its UsbMux, which keeps the library loaded
 * until the forward has been stopped.
 */
#include "sources/usbmux/usb_mux.h"

#include "platform/log.h"

#include <QFileInfo>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvex {

namespace {

// One element of the shim's device array: 56 bytes, packed one after another.
struct NativeDevice {
    // Bytes 0 to 11 hold the three numbers, 12 to 52 the udid and 53 to 55 the padding, 56 in all;
    // the order and widths must match the shim's.
    uint32_t handle;
    int32_t pid;
    int32_t connType;
    char udid[41];
    char padding[3];
};
static_assert(sizeof(NativeDevice) == 56, "the shim's device record is 56 bytes");

using ListDevices = int (*)(NativeDevice **devices, int *count);
using FreeDeviceList = void (*)(NativeDevice *devices);
using IproxyStart = void *(*)(const char *udid, uint16_t localPort, uint16_t devicePort);
using IproxyStop = int (*)(void *handle);
using GetDeviceName = int (*)(const char *udid, char *buffer, size_t size);
using LastErrorMessage = void (*)(char *buffer, size_t size);

// The text of a zero-initialised buffer up to its first zero byte.
QString bufferText(const std::vector<char> &buffer)
{
    // Without a zero byte the whole buffer is taken, so the length never runs past its end.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return QString::fromUtf8(buffer.data(), qsizetype(end - buffer.begin()));
}

} // namespace

// The shim's functions, each looked up the first time it is called.
struct UsbMuxApi {
    ListDevices listDevices = nullptr;
    FreeDeviceList freeDeviceList = nullptr;
    IproxyStart iproxyStart = nullptr;
    IproxyStop iproxyStop = nullptr;
    GetDeviceName getDeviceName = nullptr;
    LastErrorMessage lastErrorMessage = nullptr;
};

QString UsbMuxDeviceInfo::toString() const
{
    return QStringLiteral("UsbMuxDeviceInfo(handle=%1, pid=%2, udid=%3, connType=%4)")
        .arg(handle)
        .arg(pid)
        .arg(udid)
        .arg(connType);
}

// The base class is initialised before the members, so message is read for what() before it is
// moved away. Code -2 gives "UsbMuxError(-2): text", no code gives "UsbMuxError(): text".
UsbMuxError::UsbMuxError(QString message, std::optional<int> code)
    : std::runtime_error(("UsbMuxError(" + (code ? std::to_string(*code) : std::string()) + "): ")
                         + message.toStdString())
    , m_message(std::move(message))
    , m_code(code)
{
}

QString UsbMuxError::toString() const
{
    return QString::fromUtf8(what());
}

QString UsbMux::defaultLibraryFolder()
{
    // The folder of the library (or program) this code was linked into.
    Dl_info info{};
    // dladdr finds the module that holds this function's address; the canonical path follows
    // symbolic links, so the folder is that of the real file.
    if (dladdr(reinterpret_cast<void *>(&UsbMux::defaultLibraryFolder), &info) && info.dli_fname)
        return QFileInfo(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath()).absolutePath();
    return {};
}

std::shared_ptr<UsbMux> UsbMux::open(std::optional<QString> libraryPath)
{
    QString path = libraryPath.value_or(QString());
    if (path.isEmpty())
        path = defaultLibraryFolder() + QLatin1Char('/') + libraryFileName;
    // The private constructor rules out make_shared; shared ownership is needed because
    // startProxy() calls shared_from_this().
    return std::shared_ptr<UsbMux>(new UsbMux(path));
}

UsbMux::UsbMux(QString path)
    : m_path(std::move(path))
    , m_api(std::make_unique<UsbMuxApi>())
{
    // RTLD_NOW makes a shim with unresolved functions fail here rather than at a later call;
    // RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded afterwards.
    m_library = dlopen(m_path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    m_available = m_library != nullptr;
    if (!m_available) {
        static bool logged = false;  // said once per process, not on every discovery run
        if (!logged) {
            logged = true;
            log::info(QStringLiteral("[device] USB devices unavailable: no ") + libraryFileName + QStringLiteral(" at ")
                      + m_path);
        }
    }
}

UsbMux::~UsbMux()
{
    if (m_library)
        dlclose(m_library);
}

void *UsbMux::symbol(const char *name)
{
    // A failed dlopen surfaces here, on the first call that needs a function, since the
    // constructor does not throw.
    if (!m_library)
        throw UsbMuxError(QStringLiteral("The USB mux library is not available"));
    void *function = dlsym(m_library, name);
    if (!function)
        throw UsbMuxError(QStringLiteral("The USB mux library lacks ") + QString::fromLatin1(name));
    return function;
}


std::vector<UsbMuxDeviceInfo> UsbMux::listDevices()
{
    auto list = m_api->listDevices ? m_api->listDevices : reinterpret_cast<ListDevices>(symbol("usbmux_list_devices"));
    m_api->listDevices = list;
    // Looked up before the list call, so a shim without the free function throws before there is
    // an array to give back.
    auto freeList = m_api->freeDeviceList ? m_api->freeDeviceList
                                          : reinterpret_cast<FreeDeviceList>(symbol("usbmux_free_device_list"));
    m_api->freeDeviceList = freeList;

    auto devices = std::make_unique<NativeDevice *>(nullptr);
    auto count = std::make_unique<int>(0);
    const int rc = list(devices.get(), count.get());
    if (rc < 0) {
        std::vector<char> buffer(256, '\0');
        auto lastError = m_api->lastErrorMessage
            ? m_api->lastErrorMessage
            : reinterpret_cast<LastErrorMessage>(symbol("usbmux_last_error_message"));
        m_api->lastErrorMessage = lastError;
        lastError(buffer.data(), buffer.size());
        throw UsbMuxError(QStringLiteral("usbmux_list_devices failed: ") + bufferText(buffer), rc);
    }
    std::vector<UsbMuxDeviceInfo> result;
    const NativeDevice *array = *devices;
    for (int i = 0; array && i < *count; ++i) {
        const NativeDevice &native = array[i];
        // The search stays within the 41 bytes, so a udid that fills the field without a zero is
        // still bounded.
        const auto end = std::find(native.udid, native.udid + sizeof native.udid, '\0');
        // The text is copied, so the result stays valid once the array is freed.
        result.push_back(UsbMuxDeviceInfo{native.handle, native.pid, native.connType,
                                          QString::fromLatin1(native.udid, qsizetype(end - native.udid))});
    }
    // The array goes back to the shim also when it is empty.
    freeList(*devices);
    return result;
}

QString UsbMux::getDeviceName(const QString &udid)
{
    if (udid.isEmpty())
        throw std::invalid_argument("udid: Must be non-empty");
    auto name = m_api->getDeviceName ? m_api->getDeviceName
                                     : reinterpret_cast<GetDeviceName>(symbol("usbmux_get_device_name"));
    m_api->getDeviceName = name;
    const QByteArray id = udid.toUtf8();
    std::vector<char> buffer(256, '\0');
    const int rc = name(id.constData(), buffer.data(), buffer.size());
    // Any nonzero code is a failure here, whereas listDevices() fails on negative codes only.
    if (rc != 0)
        throw UsbMuxError(QStringLiteral("usbmux_get_device_name failed (rc=") + QString::number(rc)
                              + QStringLiteral("): ") + lastErrorMessage(),
                          rc);
    return bufferText(buffer);
}

std::shared_ptr<UsbMuxProxy> UsbMux::startProxy(const QString &udid, int localPort, int devicePort)
{
    // Checked before the narrowing to uint16_t, which would turn 65536 into 0.
    if (localPort < 0 || localPort > 65535)
        throw std::invalid_argument("localPort: Must be 0..65535");
    if (devicePort < 0 || devicePort > 65535)
        throw std::invalid_argument("devicePort: Must be 0..65535");
    auto start = m_api->iproxyStart ? m_api->iproxyStart : reinterpret_cast<IproxyStart>(symbol("usbmux_iproxy_start"));
    m_api->iproxyStart = start;
    const QByteArray id = udid.toUtf8();
    void *handle = start(id.constData(), uint16_t(localPort), uint16_t(devicePort));
    if (!handle)
        throw UsbMuxError(QStringLiteral("Failed to start iproxy (null handle)"));
    return std::shared_ptr<UsbMuxProxy>(new UsbMuxProxy(shared_from_this(), handle));
}

QString UsbMux::lastErrorMessage()
{
    auto lastError = m_api->lastErrorMessage ? m_api->lastErrorMessage
                                             : reinterpret_cast<LastErrorMessage>(symbol("usbmux_last_error_message"));
    m_api->lastErrorMessage = lastError;
    std::vector<char> buffer(512, '\0');
    lastError(buffer.data(), buffer.size());
    return bufferText(buffer);
}

int UsbMux::stopForward(void *handle)
{
    auto stop = m_api->iproxyStop ? m_api->iproxyStop : reinterpret_cast<IproxyStop>(symbol("usbmux_iproxy_stop"));
    m_api->iproxyStop = stop;
    // The code is handed back unjudged: close() throws on nonzero, the proxy's destructor ignores
    // it.
    return stop(handle);
}

UsbMuxProxy::UsbMuxProxy(std::shared_ptr<UsbMux> mux, void *handle)
    : m_mux(std::move(mux))
    , m_handle(handle)
{
}

UsbMuxProxy::~UsbMuxProxy()
{
    // The last holder let go of a forward that was never closed.
    if (!m_closed && m_handle) {
        // A destructor must not let an exception out, and stopForward() throws when the stop
        // function cannot be found.
        try {
            m_mux->stopForward(m_handle);
        } catch (...) {
        }
    }
}

void UsbMuxProxy::close()
{
    if (m_closed)
        return;
    void *handle = m_handle;
    // Marked closed before the stop call, so a failure that throws leaves nothing for a second
    // close() or the destructor to stop again.
    m_closed = true;
    m_handle = nullptr;
    const int rc = m_mux->stopForward(handle);
    if (rc != 0)
        throw UsbMuxError(QStringLiteral("Failed to stop iproxy"), rc);
}

} // namespace halvex
