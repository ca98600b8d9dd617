// The USB mux bindings against the stand-in shim library: the device records, names, forwards
// and the last error, and a library that is missing.

#include "sources/usbmux/usb_mux.h"

#include "platform/log.h"
#include "test_env.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

const QString shimPath = QStringLiteral(HALVEX_FAKE_USBMUX_SHIM);

// The shim's control functions, from the same loaded library the bindings use.
struct Shim {
    // Null when the library cannot be loaded.
    void *lib = dlopen(HALVEX_FAKE_USBMUX_SHIM, RTLD_NOW | RTLD_LOCAL);
    template<typename F>
    F fn(const char *name) const
    {
        // dlsym knows nothing about types, so F has to match the signature of the C function
        // exactly; the compiler cannot check it.
        return reinterpret_cast<F>(dlsym(lib, name));
    }
    void reset() const { fn<void (*)()>("fake_usbmux_reset")(); }
    void add(uint32_t handle, int32_t pid, int32_t type, const QByteArray &udid, const char *name) const
    {
        // The length is passed separately because a udid may come without a terminator.
        fn<void (*)(uint32_t, int32_t, int32_t, const char *, int, const char *)>("fake_usbmux_add_device")(
            handle, pid, type, udid.constData(), int(udid.size()), name);
    }
    int calls(const char *which) const { return fn<int (*)(const char *)>("fake_usbmux_calls")(which); }
    // Here "what" is the full name of the setter function, not an argument to it.
    void set(const char *what, int value) const { fn<void (*)(int)>(what)(value); }
    int liveForwards() const { return fn<int (*)()>("fake_usbmux_live_forwards")(); }
    // Gives back only this helper's reference; the library stays loaded while the bindings hold
    // theirs.
    ~Shim() { dlclose(lib); }
};

} // namespace

TEST(UsbMux, AMissingLibraryIsQuietlyUnavailable)
{
    log::ScopedLogCapture logs;
    auto mux = UsbMux::open(freshDir(QStringLiteral("no-shim")) + QStringLiteral("/libusbmux_shim.so"));
    // Opening a missing library does not throw. The failure shows here and as an exception on
    // first use.
    EXPECT_FALSE(mux->isAvailable());
    EXPECT_THROW((void)mux->listDevices(), UsbMuxError);
    auto again = UsbMux::open(QStringLiteral("/nonexistent/libusbmux_shim.so"));
    EXPECT_FALSE(again->isAvailable());
    // Two different paths failed, yet the message appears once.
    EXPECT_EQ(logs.text().count(QStringLiteral("USB devices unavailable")), 1);  // said once
    EXPECT_TRUE(UsbMux::open()->libraryPath().endsWith(QStringLiteral("/libusbmux_shim.so")));
}

TEST(UsbMux, ListsRecordsAsTheShimLaysThemOut)
{
    Shim shim;
    ASSERT_NE(shim.lib, nullptr);
    shim.reset();
    auto mux = UsbMux::open(shimPath);
    ASSERT_TRUE(mux->isAvailable());

    // An empty list still goes back to the shim.
    EXPECT_TRUE(mux->listDevices().empty());
    // The list belongs to the shim and has to be returned even with no devices in it, or it would
    // leak.
    EXPECT_EQ(shim.calls("free"), 1);

    const QByteArray forty(40, 'a');
    const QByteArray fortyOne(41, 'b');  // no terminator at all
    shim.add(7, -3, 1, forty, "Cam A");
    shim.add(8, 4, 2, fortyOne, "Cam B");
    const auto devices = mux->listDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].udid, QString::fromLatin1(forty));
    EXPECT_EQ(devices[0].handle, 7u);
    EXPECT_EQ(devices[0].pid, -3);
    EXPECT_EQ(devices[0].connType, 1);
    // All 41 bytes are kept, so reading stops at the end of the field when no zero byte comes
    // first.
    EXPECT_EQ(devices[1].udid.size(), 41);
    EXPECT_EQ(devices[1].connType, 2);
    EXPECT_EQ(devices[0].toString(), QStringLiteral("UsbMuxDeviceInfo(handle=7, pid=-3, udid=%1, connType=1)").arg(QString::fromLatin1(forty)));
    EXPECT_EQ(shim.calls("free"), 2);

    shim.set("fake_usbmux_set_list_result", -5);
    try {
        (void)mux->listDevices();
        FAIL() << "no error";
    } catch (const UsbMuxError &e) {
        // The shim's return value becomes the error code unchanged, and its last error text ends
        // the message.
        EXPECT_EQ(e.code(), -5);
        EXPECT_EQ(e.message(), QStringLiteral("usbmux_list_devices failed: usbmuxd is not running"));
        EXPECT_EQ(e.toString(), QStringLiteral("UsbMuxError(-5): usbmux_list_devices failed: usbmuxd is not running"));
    }
}

TEST(UsbMux, NamesForwardsAndErrors)
{
    Shim shim;
    shim.reset();
    shim.add(1, 1, 1, "udid-1", "Studio iPad");
    auto mux = UsbMux::open(shimPath);

    EXPECT_EQ(mux->getDeviceName(QStringLiteral("udid-1")), QStringLiteral("Studio iPad"));
    // An empty udid is a caller's mistake and gets another exception type than a failure in the
    // shim.
    EXPECT_THROW((void)mux->getDeviceName(QString()), std::invalid_argument);
    try {
        (void)mux->getDeviceName(QStringLiteral("udid-x"));
        FAIL() << "no error";
    } catch (const UsbMuxError &e) {
        EXPECT_EQ(e.code(), -2);
        EXPECT_EQ(e.message(), QStringLiteral("usbmux_get_device_name failed (rc=-2): unknown device udid-x"));
    }

    const int startsBefore = shim.calls("start");
    // Ports end at 65535, so 65536 is the first value too high and -1 the first too low. Zero,
    // used below, is accepted.
    EXPECT_THROW((void)mux->startProxy(QStringLiteral("udid-1"), 65536, 6000), std::invalid_argument);
    EXPECT_THROW((void)mux->startProxy(QStringLiteral("udid-1"), -1, 6000), std::invalid_argument);
    EXPECT_EQ(shim.calls("start"), startsBefore);  // refused before the shim is called
    auto zero = mux->startProxy(QStringLiteral("udid-1"), 0, 6000);
    EXPECT_EQ(shim.calls("start"), startsBefore + 1);

    // close() twice stops once; a forward let go of without close stops too.
    auto proxy = mux->startProxy(QStringLiteral("udid-1"), 50123, 6000);
    EXPECT_EQ(shim.liveForwards(), 2);
    proxy->close();
    proxy->close();
    EXPECT_EQ(shim.calls("stop"), 1);
    // Destroying an open proxy stops its forward, which brings the stop count to 2 and the live
    // forwards to 0.
    zero.reset();
    EXPECT_EQ(shim.calls("stop"), 2);
    EXPECT_EQ(shim.liveForwards(), 0);

    // A refused stop still leaves the proxy closed.
    auto refused = mux->startProxy(QStringLiteral("udid-1"), 50124, 6000);
    shim.set("fake_usbmux_set_stop_result", 9);
    try {
        refused->close();
        FAIL() << "no error";
    } catch (const UsbMuxError &e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.message(), QStringLiteral("Failed to stop iproxy"));
    }
    EXPECT_TRUE(refused->isClosed());
    refused->close();
    // The failed stop was the third call. Closing again neither throws nor calls the shim, so the
    // count stays at 3.
    EXPECT_EQ(shim.calls("stop"), 3);

    shim.set("fake_usbmux_set_start_fails", 1);
    try {
        (void)mux->startProxy(QStringLiteral("udid-1"), 50125, 6000);
        FAIL() << "no error";
    } catch (const UsbMuxError &e) {
        // A failed start returns a null handle and no number, so the code is empty and the text
        // shows empty brackets.
        EXPECT_EQ(e.code(), std::nullopt);
        EXPECT_EQ(e.toString(), QStringLiteral("UsbMuxError(): Failed to start iproxy (null handle)"));
    }
    EXPECT_EQ(mux->lastErrorMessage(), QStringLiteral("forward refused"));
}
