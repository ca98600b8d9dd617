#pragma once

// Running the real `halvex` program for an end-to-end test or a benchmark: its home, XDG
// folders and runtime folder below a folder of the caller's own, offscreen (so headless,
// without its desktop interface, unless asked for one), the cloud and the remote configuration
// at a closed port, no network interface swept for devices, its output in a log file there.
// Also what such a caller waits with: a free port to give it, the database file it starts
// from (and reads back), and a Get-Printer-Attributes for one of its emulated printers,
// written by hand. Needs Qt only (benchmarks include it too).

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace halvex::test {

// A port nobody listens on right now.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Appends one attribute (value tag, name, value) to an IPP request body.
inline void appendIppAttribute(QByteArray &body, char tag, const QByteArray &name, const QByteArray &value)
{
    body.append(tag);
    body.append(char(name.size() >> 8)).append(char(name.size() & 0xFF)).append(name);
    body.append(char(value.size() >> 8)).append(char(value.size() & 0xFF)).append(value);
}

// The IPP body of a Get-Printer-Attributes (IPP/1.1, request id 1) for the printer at
// ipp://127.0.0.1:<port><path>.
inline QByteArray getPrinterAttributesBody(quint16 port, const QString &path)
{
    const QByteArray uri = QStringLiteral("ipp://127.0.0.1:%1%2").arg(port).arg(path).toUtf8();
    QByteArray body = QByteArray::fromHex("0101000b0000000101");
    appendIppAttribute(body, '\x47', "attributes-charset", "utf-8");
    appendIppAttribute(body, '\x48', "attributes-natural-language", "en");
    appendIppAttribute(body, '\x45', "printer-uri", uri);
    body.append('\x03');
    return body;
}

// The same as a whole HTTP request that asks the server to close the connection after it.
inline QByteArray getPrinterAttributesRequest(quint16 port, const QString &path)
{
    const QByteArray body = getPrinterAttributesBody(port, path);
    return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/ipp\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer of the printer at the path to a Get-Printer-Attributes, asked over HTTP with the
// event loop running; empty unless it was 200 within the time limit (an IPP error, such as
// no printer at the path yet, comes in a 200 too).
inline QByteArray printerAttributes(quint16 port, const QString &path, int timeoutMs = 10000)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/ipp"));
    request.setTransferTimeout(timeoutMs);
    std::unique_ptr<QNetworkReply> reply(network.post(request, getPrinterAttributesBody(port, path)));
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll() : QByteArray();
}

// The folder the program keeps its database and photos in, for its home below root.
inline QString programDataFolder(const QString &root)
{
    return root + QStringLiteral("/home/Documents/pellora");
}

// One record of a database file: its store, key and value (as JSON text).
struct StoredRecord {
    const char *store;
    const char *key;
    QByteArray value;
};

// Writes the database file of the data folder with the records, as an earlier run would have
// left it; false when it could not be written.
inline bool writeDatabaseFile(const QString &folder, std::initializer_list<StoredRecord> records)
{
    QDir().mkpath(folder);
    QFile db(folder + QStringLiteral("/.halvex.db"));
    if (!db.open(QIODevice::WriteOnly))
        return false;
    db.write("{\"version\":1,\"norvane\":1}\n");
    for (const StoredRecord &r : records)
        db.write(QByteArray("{\"key\":\"") + r.key + "\",\"store\":\"" + r.store + "\",\"value\":" + r.value + "}\n");
    return true;
}

// The live records of one store in a database file, read the way the file format says.
inline std::map<std::string, nlohmann::ordered_json> storeRecords(const QString &path, const std::string &store)
{
    using Json = nlohmann::ordered_json;
    std::map<std::string, Json> records;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const Json j = Json::parse(line.toStdString(), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("key"))
            continue;
        if (j.value("store", std::string("_main")) != store)
            continue;
        const std::string key = j["key"].get<std::string>();
        if (j.value("deleted", false))
            records.erase(key);
        else
            records[key] = j["value"];
    }
    return records;
}

// The environment the program runs in, all below root: HOME, the XDG folders (made here) and
// the runtime folder (private to the user, as it must be); offscreen; the cloud and the remote
// configuration at a closed port, and no network interface swept for devices.
inline QProcessEnvironment programEnvironment(const QString &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    for (const auto &[name, dir] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_CACHE_HOME", "/cache"},
                                    std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
        QDir().mkpath(root + QLatin1String(dir));
        env.insert(QLatin1String(name), root + QLatin1String(dir));
    }
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HALVEX_CLOUD_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("HALVEX_REMOTE_CONFIG_URL"), QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
    env.insert(QStringLiteral("HALVEX_DISCOVERY_INTERFACES"), QString());
    return env;
}

// Has the program build its desktop interface although it runs offscreen, where it otherwise
// runs headless without one.
inline void withInterface(QProcessEnvironment &env)
{
    env.insert(QStringLiteral("HALVEX_INTERFACE"), QStringLiteral("1"));
}

// Keeps the program off the system's message bus, so Avahi's client finds none and nothing is
// announced; off the session bus too when asked.
inline void keepOffTheBus(QProcessEnvironment &env, bool sessionBusToo = false)
{
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/halvex-e2e-bus"));
    if (sessionBusToo)
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/halvex-e2e-session"));
}

// Asks the process to end; kills it when it has not ended after 10 s.
inline void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The program built beside the caller: HALVEX_BINARY_DIR of the environment (set by ctest),
// else the one the caller was compiled with.
inline QString halvexBinary()
{
    QString dir = qEnvironmentVariable("HALVEX_BINARY_DIR");
#ifdef HALVEX_BINARY_DIR
    if (dir.isEmpty())
        dir = QStringLiteral(HALVEX_BINARY_DIR);
#endif
    return dir + QStringLiteral("/bin/halvex");
}

// The real program, stopped (or killed) when this goes.
class HalvexProgram
{
public:
    HalvexProgram() = default;
    HalvexProgram(const HalvexProgram &) = delete;
    HalvexProgram &operator=(const HalvexProgram &) = delete;
    ~HalvexProgram() { stop(); }

    // Starts the program in root (its working folder) with the environment (see
    // programEnvironment), its output to root/logName; false when it did not start.
    bool start(const QString &root, const QProcessEnvironment &environment,
               const QString &logName = QStringLiteral("halvex.log"))
    {
        m_log = root + QLatin1Char('/') + logName;
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(root);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_log);
        m_sinceStart.start();
        m_process.start(halvexBinary(), {});
        return m_process.waitForStarted(10000);
    }

    // Ends it with SIGKILL, as a crash would.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    void stop() { stopProcess(m_process); }

    // What it wrote to the log of its last start.
    [[nodiscard]] QByteArray log() const
    {
        QFile f(m_log);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    [[nodiscard]] QString errorString() const { return m_process.errorString(); }
    [[nodiscard]] bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    [[nodiscard]] qint64 processId() const { return m_process.processId(); }
    // Started just before the program was run.
    [[nodiscard]] const QElapsedTimer &sinceStart() const { return m_sinceStart; }

private:
    QProcess m_process;
    QString m_log;
    QElapsedTimer m_sinceStart;
};

} // namespace halvex::test
