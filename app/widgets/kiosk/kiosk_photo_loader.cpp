/*
 * Queries the "photos" store in a coroutine and gives QML a PendingOperation to wait on. load()
 * decides between failing, finishing with an empty list and running readPhotos(), with or without
 * an event code.
 */
#include "widgets/kiosk/kiosk_photo_loader.h"

#include "platform/qml_values.h"

namespace halvex {

namespace {

// The parameters are taken by value, so the coroutine frame owns them across the await; the shared
// pointer keeps the database alive until the query is done.
QCoro::Task<QVariantList> readPhotos(std::shared_ptr<db::Database> database, std::optional<QString> eventcode)
{
    // Sorts out null paths in the query itself; the loop below still has to drop empty or non-text
    // ones.
    std::vector<db::Filter> filters{db::Filter::notEquals(QStringLiteral("path"), db::Json())};
    if (eventcode)
        filters.push_back(db::Filter::equals(QStringLiteral("eventcode"), eventcode->toStdString()));
    db::Finder finder;
    finder.filter = db::Filter::all(std::move(filters));
    finder.sortOrders.push_back({QStringLiteral("timestamp"), true});
    const std::vector<db::Record> records = co_await database->find(QStringLiteral("photos"), finder);
    QVariantList photos;
    for (const db::Record &record : records) {
        if (!record.value || !record.value->is_object())
            continue;
        const db::Json &value = *record.value;
        // A record whose path is missing or not a text never reaches the kiosk.
        if (!value.contains("path") || !value["path"].is_string() || value["path"].get<std::string>().empty())
            continue;
        photos.append(toVariant(value));
    }
    co_return photos;
}

QCoro::Task<QVariantList> noPhotos()
{
    co_return QVariantList();
}

} // namespace

KioskPhotoLoader::KioskPhotoLoader(QObject *parent)
    : QObject(parent)
{
}

void KioskPhotoLoader::setDatabase(DatabaseHandle *database)
{
    if (m_database == database)
        return;
    m_database = database;
    Q_EMIT databaseChanged();
}

PendingOperation *KioskPhotoLoader::load(const QString &source, const QString &eventcode)
{
    if (!m_database)
        return PendingOperation::failed(this, QStringLiteral("No database"));
    std::optional<QString> code;
    // Any source other than "selectedEvent" leaves the code unset and so reads the photos of every
    // event.
    if (source == QLatin1String("selectedEvent")) {
        // An empty code must not reach the query, where it would match records whose eventcode is
        // an empty text.
        if (eventcode.isEmpty())
            return PendingOperation::start(this, noPhotos(), [](const QVariantList &l) { return QVariant(l); });
        code = eventcode;
    }
    return PendingOperation::start(this, readPhotos(m_database->database(), code),
                                   [](const QVariantList &list) { return QVariant(list); });
}

} // namespace halvex
