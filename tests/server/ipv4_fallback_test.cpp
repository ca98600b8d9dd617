// A machine without IPv6: the dual-stack wildcard cannot be opened, so the web server falls
// back to the IPv4 wildcard and serves there. This executable stands in for such a kernel
// by refusing IPv6 sockets (its socket() takes the place of the C library's).

#include "web_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
bool refuseIPv6 = false;
}

extern "C" int socket(int domain, int type, int protocol)
{
    if (refuseIPv6 && domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return int(syscall(SYS_socket, domain, type, protocol));
}

using namespace halvex;
using namespace halvex::test;

namespace {

TEST(Ipv4Fallback, WithoutIPv6TheServerListensOnTheIPv4Wildcard)
{
    Station station(QStringLiteral("ipv4"), false);
    auto options = station.webOptions();
    options.address = QHostAddress::Any;
    WebServerController &web = station.makeWeb(options);

    refuseIPv6 = true;
    await(web.start());
    refuseIPv6 = false;
    ASSERT_TRUE(web.isRunning.get()) << web.error.get().value_or(QString()).toStdString();
    EXPECT_EQ(web.boundAddress(), QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_EQ(fetch("GET", station.url(QStringLiteral("/"))).status, 200);

    // With IPv6 the same start takes the dual-stack wildcard.
    await(web.stop());
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    EXPECT_EQ(web.boundAddress(), QHostAddress(QHostAddress::Any));
}

} // namespace
