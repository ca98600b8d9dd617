// The photo controller as the views see it: the page of photos as plain records, the poll
// flags and the auto-delete setting, and its operations answering a PendingOperation.

#include "sources/photo_controller.h"

#include "platform/qml_values.h"

namespace halvex {

void PhotoController::forwardNotifications()
{
    connect(&m_store.photos, &SignalBase::changed, this, &PhotoController::photosChanged);
    for (SignalBase *flag : {static_cast<SignalBase *>(&isPollingDevices), static_cast<SignalBase *>(&isPollingCloud),
                             static_cast<SignalBase *>(&isPollingExternal)})
        connect(flag, &SignalBase::changed, this, &PhotoController::pollingChanged);
    connect(&autoDeleteInterval, &SignalBase::changed, this, &PhotoController::autoDeleteIntervalChanged);
}

QVariant PhotoController::photosValue() const
{
    const auto &page = m_store.photos.get();
    if (!page)
        return {};
    QVariantList list;
    for (const Photo &photo : *page)
        list.append(toVariant(photo.toMap()));
    return list;
}

void PhotoController::setAutoDeleteIntervalName(const QString &name)
{
    if (const auto value = autoDeleteIntervalFromName(name))
        autoDeleteInterval.set(*value);
}

QVariantList PhotoController::autoDeleteIntervalChoices()
{
    QVariantList list;
    for (const AutoDeleteInterval value : {AutoDeleteInterval::never, AutoDeleteInterval::oneDay,
                                           AutoDeleteInterval::threeDays, AutoDeleteInterval::oneWeek,
                                           AutoDeleteInterval::oneMonth})
        list.append(QVariantMap{{QStringLiteral("name"), nameOf(value)}, {QStringLiteral("displayName"), displayName(value)}});
    return list;
}

PendingOperation *PhotoController::deletePhoto(const QVariantMap &photo)
{
    try {
        return PendingOperation::start(this, deletePhoto(Photo::fromMap(toJson(QVariant(photo)))));
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
}

PendingOperation *PhotoController::uniquePhotoSizes(const QString &eventcode)
{
    return PendingOperation::start(this, getUniquePhotoSizes(eventcode),
                                   [](const QStringList &sizes) { return QVariant(sizes); });
}

PendingOperation *PhotoController::getPhotoRecord(const QString &fileId)
{
    return m_store.getPhotoRecord(fileId);
}

} // namespace halvex
