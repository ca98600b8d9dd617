#pragma once

// The two diagnostic channels of the system:
//  - debug lines: one plain line each, beginning with a bracketed area tag ("[print] ...");
//  - log entries: a message, optionally under an origin name ("print_controller@print").
// Both go to standard error; tests can capture them with ScopedLogCapture.

#include <QString>
#include <QStringList>

#include <functional>

namespace halvex::log {

enum class Level { debug, info, error };

struct Line {
    Level level;
    QString origin;  // empty for debug lines and plain entries
    QString message;
};

// A debug line; the caller includes the area tag: debug("[IPP] job 3 completed").
void debug(const QString &line);
// A log entry, optionally under an origin name.
void info(const QString &message, const QString &origin = {});
// An error entry (a failure that ended an operation), optionally under an origin name.
void error(const QString &message, const QString &origin = {});

using Sink = std::function<void(const Line &)>;
// Installs an extra receiver of every line (answers the previous one).
Sink setSink(Sink sink);

// Collects every line while it lives; for tests.
class ScopedLogCapture
{
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture &) = delete;
    ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;

    [[nodiscard]] const QList<Line> &lines() const { return m_lines; }
    // Whether any captured message contains the text.
    [[nodiscard]] bool contains(const QString &text) const;
    // Every captured message joined by line feeds.
    [[nodiscard]] QString text() const;
    void clear() { m_lines.clear(); }

private:
    QList<Line> m_lines;
    Sink m_previous;
};

} // namespace halvex::log
