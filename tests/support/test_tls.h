#pragma once

// A certificate authority made for one test run and a server certificate it signed for
// localhost and 127.0.0.1, so an HTTPS peer on loopback can be trusted by that test alone.

#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <optional>

namespace halvex::test {

struct TestTls {
    QSslConfiguration server;  // certificate and key of the peer
    QSslConfiguration client;  // trusts only the test's authority
};

inline std::optional<TestTls> makeTestTls(const QString &name)
{
    const QString dir = freshDir(name);
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    };
    QFile ext(dir + QStringLiteral("/ext.cnf"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ext.close();
    const bool ok =
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Halvex Test CA"})
        && run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                "/CN=localhost"})
        && run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                "server.pem", "-days", "2", "-extfile", "ext.cnf"});
    if (!ok)
        return std::nullopt;
    auto read = [&](const char *file) {
        QFile f(dir + QLatin1Char('/') + QLatin1String(file));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    TestTls tls;
    tls.server = QSslConfiguration::defaultConfiguration();
    tls.server.setLocalCertificate(QSslCertificate(read("server.pem")));
    tls.server.setPrivateKey(QSslKey(read("server.key"), QSsl::Rsa));
    tls.client = QSslConfiguration::defaultConfiguration();
    tls.client.setCaCertificates(QSslCertificate::fromData(read("ca.pem")));
    return tls;
}

} // namespace halvex::test
