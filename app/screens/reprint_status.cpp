#include "screens/reprint_status.h"

#include "platform/qml_values.h"
#include "printing/print_controller.h"

namespace halvex {

ReprintStatus::ReprintStatus(QObject *parent)
    : QObject(parent)
{
}

QObject *ReprintStatus::printControllerObject() const
{
    return m_printController.data();
}

void ReprintStatus::setPrintController(QObject *controller)
{
    auto *print = qobject_cast<PrintController *>(controller);
    if (m_printController == print)
        return;
    m_printController = print;
    Q_EMIT printControllerChanged();
}

PendingOperation *ReprintStatus::print(const QVariantList &photos, int copies, const QVariantMap &sizeOverrides)
{
    if (!m_printController)
        return PendingOperation::failed(this, QStringLiteral("No print controller"));
    QList<Photo> list;
    try {
        for (const QVariant &photo : photos)
            list.append(Photo::fromMap(toJson(photo)));
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    QMap<QString, QString> overrides;
    for (auto it = sizeOverrides.begin(); it != sizeOverrides.end(); ++it)
        overrides.insert(it.key(), it.value().toString());
    m_photoCount = int(list.size());
    setState(QStringLiteral("queued"));
    return PendingOperation::start(this, run(std::move(list), copies, std::move(overrides), ++m_generation));
}

QCoro::Task<void> ReprintStatus::run(QList<Photo> photos, int copies, QMap<QString, QString> sizeOverrides,
                                     int generation)
{
    QPointer<ReprintStatus> self(this);
    PrintController::PrintOptions options;
    options.manual = true;
    options.sizeOverrides = std::move(sizeOverrides);
    // Asked when a photo's turn at the printer has come, after the prints before it.
    options.handOffWanted = [self, generation] {
        if (self && self->m_generation == generation)
            self->setState(QStringLiteral("printing"));
        return true;
    };
    try {
        co_await m_printController->print(std::move(photos), copies, std::move(options));
    } catch (const std::exception &e) {
        if (self && self->m_generation == generation)
            self->setState(QStringLiteral("failed"), QString::fromUtf8(e.what()));
        throw;
    }
    if (self && self->m_generation == generation)
        self->setState(QStringLiteral("printed"));
}

void ReprintStatus::setState(const QString &state, const QString &error)
{
    m_state = state;
    m_error = error;
    Q_EMIT changed();
}

} // namespace halvex
