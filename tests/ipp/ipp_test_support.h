#pragma once

// Small helpers shared by the IPP tests: a stand-in DNS-SD tool, request builders and a
// way to run a tool while the event loop keeps serving.

#include "ipp/ipp_message.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace halvex::test {

// Puts stand-in DNS-SD tools first on PATH (both names by default, so a real dns-sd is not
// found either): nothing is announced on a real network. Answers their folder.
inline QString installStubAdvertiser(const QString &script = QStringLiteral("#!/bin/sh\nexec sleep 600\n"),
                                     const QStringList &tools = {QStringLiteral("dns-sd"),
                                                                 QStringLiteral("avahi-publish")})
{
    const QString dir = freshDir(QStringLiteral("stub-bin"));
    for (const QString &tool : tools) {
        QFile f(dir + QLatin1Char('/') + tool);
        f.open(QIODevice::WriteOnly);
        f.write(script.toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    static const QByteArray original = qgetenv("PATH");
    qputenv("PATH", dir.toLocal8Bit() + ':' + original);
    return dir;
}

// Builds an IPP request: version 1.1, the operation, the usual operation attributes.
class RequestBuilder
{
public:
    explicit RequestBuilder(int operation, qint32 requestId = 1)
    {
        m_message.operationOrStatus = operation;
        m_message.requestId = requestId;
        m_message.groups.append(IppAttributeGroup{
            IppGroupTag::operation,
            {IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
             IppAttribute::of(QStringLiteral("attributes-natural-language"), IppTag::naturalLanguage,
                              QStringLiteral("en"))}});
    }

    RequestBuilder &op(const char *name, quint8 tag, QList<IppValue> values)
    {
        m_message.groups[0].attributes.append(IppAttribute::of(QLatin1String(name), tag, std::move(values)));
        return *this;
    }
    RequestBuilder &op(const char *name, quint8 tag, IppValue value)
    {
        return op(name, tag, QList<IppValue>{std::move(value)});
    }
    RequestBuilder &job(const char *name, quint8 tag, IppValue value)
    {
        if (m_message.groups.size() < 2)
            m_message.groups.append(IppAttributeGroup{IppGroupTag::job, {}});
        m_message.groups[1].attributes.append(IppAttribute::of(QLatin1String(name), tag, std::move(value)));
        return *this;
    }
    RequestBuilder &data(QByteArray document)
    {
        m_message.data = std::move(document);
        return *this;
    }
    RequestBuilder &version(int major, int minor)
    {
        m_message.versionMajor = major;
        m_message.versionMinor = minor;
        return *this;
    }

    [[nodiscard]] const IppMessage &message() const { return m_message; }
    operator const IppMessage &() const { return m_message; }

private:
    IppMessage m_message;
};

// The attribute of that name in the group, or null.
inline const IppAttribute *findAttribute(const IppAttributeGroup &group, const QString &name)
{
    for (const auto &a : group.attributes)
        if (a.name == name)
            return &a;
    return nullptr;
}

// The names of a group's attributes, in order.
inline QStringList attributeNames(const QList<IppAttribute> &attributes)
{
    QStringList names;
    for (const auto &a : attributes)
        names << a.name;
    return names;
}

struct ToolResult {
    int exitCode = -1;
    QString output;
};

// Runs a tool to its end while the event loop keeps serving.
inline ToolResult runTool(const QString &program, const QStringList &arguments, int timeoutMs = 60000,
                          const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    if (!p.waitForStarted(5000))
        return {-1, QStringLiteral("could not start ") + program};
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::milliseconds(timeoutMs));
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return {-2, QString::fromLocal8Bit(p.readAll()) + QStringLiteral("\n(timed out)")};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3, QString::fromLocal8Bit(p.readAll())};
}

} // namespace halvex::test
