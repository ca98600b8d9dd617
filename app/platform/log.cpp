#include "platform/log.h"
#include "platform/log_detail.h"

#include <cstdio>

namespace halvex::log {
namespace {

Sink &sink()
{
    static Sink s;
    return s;
}

bool detailOnStderr()
{
    static const bool on = !qEnvironmentVariableIsEmpty("HALVEX_LOG_DETAIL");
    return on;
}

void emitLine(Level level, const QString &origin, const QString &message)
{
    QByteArray out;
    if (!origin.isEmpty())
        out = origin.toUtf8() + ": ";
    out += message.toUtf8();
    out += '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    if (auto &s = sink())
        s(Line{level, origin, message});
}

} // namespace

void debug(const QString &line) { emitLine(Level::debug, {}, line); }
void detail(const QString &line)
{
    if (detailOnStderr()) {
        const QByteArray out = line.toUtf8() + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    }
    if (auto &s = sink())
        s(Line{Level::debug, detailOrigin(), line});
}
QString detailOrigin() { return QStringLiteral("detail"); }
bool detailWanted() { return detailOnStderr() || bool(sink()); }
void info(const QString &message, const QString &origin) { emitLine(Level::info, origin, message); }
void error(const QString &message, const QString &origin) { emitLine(Level::error, origin, message); }

Sink setSink(Sink s)
{
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

ScopedLogCapture::ScopedLogCapture()
{
    m_previous = setSink([this](const Line &line) {
        m_lines.append(line);
        if (m_previous)
            m_previous(line);
    });
}

ScopedLogCapture::~ScopedLogCapture() { setSink(std::move(m_previous)); }

bool ScopedLogCapture::contains(const QString &text) const
{
    for (const auto &l : m_lines)
        if (l.message.contains(text))
            return true;
    return false;
}

QString ScopedLogCapture::text() const
{
    QStringList all;
    for (const auto &l : m_lines)
        all << l.message;
    return all.join(QLatin1Char('\n'));
}

} // namespace halvex::log
