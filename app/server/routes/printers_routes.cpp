#include "server/routes/printers_routes.h"

#include "printing/print_controller.h"
#include "platform/log.h"
#include "printing/printer_config.h"
#include "printing/printers.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"
#include "server/routes/settings_routes.h"

#include <QPointer>

namespace halvex {
namespace {

using routes::controllerOf;
using routes::errorResponse;
using routes::kReadsBody;
using routes::successResponse;

std::optional<Printer> findPrinter(const PrintController &print, const QString &name)
{
    for (const Printer &p : print.printers.get())
        if (p.name == name)
            return p;
    return std::nullopt;
}

db::Json printerJson(const Printer &printer)
{
    db::Json json = db::Json::object();
    json["name"] = printer.name.toStdString();
    json["isDefault"] = printer.isDefault;
    json["status"] = nameOf(printer.status).toStdString();
    return json;
}

http::HttpResponse printerNotFound()
{
    return errorResponse(404, QStringLiteral("Printer not found"));
}

QString modeKey(const QString &pageSize, PrintMode mode)
{
    return pageSize + QLatin1Char('/') + nameOf(mode);
}

QStringList storedTextList(const db::Value &value)
{
    QStringList list;
    if (value && value->is_array())
        for (const auto &element : *value)
            if (element.is_string())
                list.append(QString::fromStdString(element.get<std::string>()));
    return list;
}

bool storedBool(const db::Value &value)
{
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace

QString sanitizeFilename(const QString &name)
{
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        switch (c.unicode()) {
        case '"': case '\'': case '\r': case '\n': case '\t':
            break;
        case '\\': case '/': case ':': case '*': case '?': case '<': case '>': case '|': case ' ':
            result.append(QLatin1Char('_'));
            break;
        default:
            result.append(c);
        }
    }
    return result;
}

namespace {

// What the printers routes work with.
struct PrintersScope
{
    QPointer<PrintController> print;
    std::shared_ptr<db::Database> db;
};

// The printers, each marked whether it is the selected one.
QCoro::Task<http::HttpResponse> getPrinters(PrintersScope scope, http::HttpRequest)
{
    const PrintController &pc = controllerOf(scope.print);
    const std::optional<Printer> selected = pc.selectedPrinter.get();
    db::Json list = db::Json::array();
    for (const Printer &p : pc.printers.get()) {
        db::Json json = printerJson(p);
        json["isSelected"] = selected && selected->name == p.name;
        list.push_back(std::move(json));
    }
    db::Json body = db::Json::object();
    body["printers"] = std::move(list);
    co_return jsonResponse(body);
}

// The selected printer, or null.
QCoro::Task<http::HttpResponse> getSelected(PrintersScope scope, http::HttpRequest)
{
    const std::optional<Printer> selected = controllerOf(scope.print).selectedPrinter.get();
    db::Json body = db::Json::object();
    body["printer"] = selected ? printerJson(*selected) : db::Json(nullptr);
    co_return jsonResponse(body);
}

// Selects a printer by its name.
QCoro::Task<http::HttpResponse> putSelected(PrintersScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<QString> name = routes::optionalText(body, "name");
    if (!name)
        co_return errorResponse(400, QStringLiteral("name is required"));
    PrintController &pc = controllerOf(scope.print);
    const std::optional<Printer> printer = findPrinter(pc, *name);
    if (!printer)
        co_return printerNotFound();
    co_await pc.selectPrinterAsync(*printer);
    co_return successResponse();
}

// Reads the printer list again and answers its length.
QCoro::Task<http::HttpResponse> postRefresh(PrintersScope scope, http::HttpRequest)
{
    co_await controllerOf(scope.print).refreshAsync();
    db::Json body = db::Json::object();
    body["success"] = true;
    body["count"] = controllerOf(scope.print).printers.get().size();
    co_return jsonResponse(body);
}

// The printer's print sizes with the modes enabled for each.
QCoro::Task<http::HttpResponse> getSizes(PrintersScope scope, http::HttpRequest request)
{
    const QString name = routes::decodedParam(request, QStringLiteral("name"));
    const std::optional<Printer> printer = findPrinter(controllerOf(scope.print), name);
    if (!printer)
        co_return printerNotFound();
    const std::vector<PrintSizePtr> sizes = co_await Printers::instance().supportedSizes(*printer);
    const QStringList disabled = storedTextList(co_await scope.db->get(printerDisabledSizesStore, printer->name));
    db::Json list = db::Json::array();
    for (const PrintSizePtr &size : sizes) {
        db::Json json = db::Json::object();
        json["name"] = size->pageSize.toStdString();
        json["displayName"] = size->displayName.toStdString();
        json["width"] = size->width;
        json["height"] = size->height;
        // A square sheet counts as landscape.
        json["orientation"] = !(size->width / size->height < 1.0) ? "landscape" : "portrait";
        json["normalEnabled"] = !disabled.contains(modeKey(size->pageSize, PrintMode::normal));
        json["stripEnabled"] = !disabled.contains(modeKey(size->pageSize, PrintMode::strip));
        list.push_back(std::move(json));
    }
    db::Json body = db::Json::object();
    body["sizes"] = std::move(list);
    co_return jsonResponse(body);
}

// The printer's stored configuration: per-size options, disabled sizes, rotations.
QCoro::Task<http::HttpResponse> getConfig(PrintersScope scope, http::HttpRequest request)
{
    const QString name = routes::decodedParam(request, QStringLiteral("name"));
    const std::optional<Printer> printer = findPrinter(controllerOf(scope.print), name);
    if (!printer)
        co_return printerNotFound();
    const QString prefix = name + QLatin1Char('/');
    db::Finder finder;
    finder.filter = db::Filter::test([prefix](const QString &key, const db::Json &) { return key.startsWith(prefix); });
    const std::vector<db::Record> records = co_await scope.db->find(printerOptionsStore, finder);
    db::Json options = db::Json::object();
    for (const db::Record &record : records)
        options[record.key.mid(prefix.size()).toStdString()] = record.value ? *record.value : db::Json(nullptr);
    const db::Value disabled = co_await scope.db->get(printerDisabledSizesStore, name);
    const db::Value landscape = co_await scope.db->get(printerRotateLandscapeStore, name);
    const db::Value portrait = co_await scope.db->get(printerRotatePortraitStore, name);
    db::Json body = db::Json::object();
    body["printer"] = name.toStdString();
    body["options"] = std::move(options);
    body["disabledSizes"] = disabled ? *disabled : db::Json::array();
    body["rotateLandscape"] = storedBool(landscape);
    body["rotatePortrait"] = storedBool(portrait);
    co_return jsonResponse(body);
}

// Changes the printer's stored configuration, the members given, and refreshes its sizes.
QCoro::Task<http::HttpResponse> putConfig(PrintersScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const QString name = routes::decodedParam(request, QStringLiteral("name"));
    const std::optional<Printer> printer = findPrinter(controllerOf(scope.print), name);
    if (!printer)
        co_return printerNotFound();

    if (const auto options = body.find("options"); options != body.end()) {
        if (!options->is_object())
            co_return errorResponse(400, QStringLiteral("options must be an object"));
        // What the driver offers bounds what is stored: anyone on the network may write here.
        std::optional<std::vector<PrintSizePtr>> sizes;
        std::vector<PrinterOption> driverOptions;
        // Each entry is written as it comes; a bad one stops here with the earlier ones kept.
        for (const auto &[key, value] : options->items()) {
            const QString sizeMode = QString::fromStdString(key);
            const QString recordKey = name + QLatin1Char('/') + sizeMode;
            if (value.is_null()) {
                co_await scope.db->remove(printerOptionsStore, recordKey);
                continue;
            }
            if (!value.is_object())
                co_return errorResponse(400, QStringLiteral("options values must be objects or null"));
            if (!sizes) {
                sizes = co_await Printers::instance().supportedSizes(*printer);
                driverOptions = co_await Printers::instance().supportedOptions(*printer);
            }
            const db::Value stored = co_await scope.db->get(printerOptionsStore, recordKey);
            const db::Json current = stored ? *stored : db::Json();
            const std::optional<QString> refusal = refusedPrinterOptions(*sizes, driverOptions, sizeMode, value, current);
            if (refusal)
                co_return errorResponse(400, *refusal);
            co_await scope.db->put(printerOptionsStore, recordKey, value);
        }
    }
    if (const auto disabled = body.find("disabledSizes"); disabled != body.end()) {
        if (!disabled->is_array())
            co_return errorResponse(400, QStringLiteral("disabledSizes must be an array"));
        for (const auto &element : *disabled)
            if (!element.is_string())
                co_return errorResponse(400, QStringLiteral("disabledSizes must be an array of strings"));
        co_await scope.db->put(printerDisabledSizesStore, name, *disabled);
    }
    if (const auto landscape = body.find("rotateLandscape"); landscape != body.end()) {
        if (!landscape->is_boolean())
            co_return errorResponse(400, QStringLiteral("rotateLandscape must be a boolean"));
        co_await scope.db->put(printerRotateLandscapeStore, name, *landscape);
    }
    if (const auto portrait = body.find("rotatePortrait"); portrait != body.end()) {
        if (!portrait->is_boolean())
            co_return errorResponse(400, QStringLiteral("rotatePortrait must be a boolean"));
        co_await scope.db->put(printerRotatePortraitStore, name, *portrait);
    }
    co_await controllerOf(scope.print).printSizes.refresh();
    co_return successResponse();
}

// The name in the path is not looked at: these act on the default margins.
QCoro::Task<http::HttpResponse> getMargins(PrintersScope scope, http::HttpRequest request)
{
    return routes::getDefaultMargins(scope.print, std::move(request));
}

QCoro::Task<http::HttpResponse> putMargins(PrintersScope scope, http::HttpRequest request)
{
    return routes::putDefaultMargins(scope.print, std::move(request));
}

// The printer's configuration file as a download.
QCoro::Task<http::HttpResponse> postConfigExport(PrintersScope scope, http::HttpRequest request)
{
    const QString name = routes::decodedParam(request, QStringLiteral("name"));
    const std::optional<Printer> printer = findPrinter(controllerOf(scope.print), name);
    if (!printer)
        co_return printerNotFound();
    std::optional<QString> failure;
    db::Json config;
    try {
        config = co_await Printers::instance().exportConfig(*printer);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        log::error(QStringLiteral("Failed to export printer config: ") + *failure);
        co_return errorResponse(500, QStringLiteral("Failed to export configuration"));
    }
    http::HttpResponse response =
        http::HttpResponse::text(200, QString::fromStdString(config.dump()), QByteArrayLiteral("application/json"));
    response.setHeader("Content-Disposition",
                       "attachment; filename=\"" + (sanitizeFilename(name) + QStringLiteral(".pcfg")).toUtf8() + '"');
    co_return response;
}

constexpr auto kRoutes = std::to_array<routes::Route<PrintersScope>>({
    {"GET", "/", &getPrinters},
    {"GET", "/selected", &getSelected},
    {"PUT", "/selected", &putSelected, kReadsBody},
    {"POST", "/refresh", &postRefresh},
    {"GET", "/:name/sizes", &getSizes},
    {"GET", "/:name/config", &getConfig},
    {"PUT", "/:name/config", &putConfig, kReadsBody},
    {"GET", "/:name/margins", &getMargins},
    {"PUT", "/:name/margins", &putMargins, kReadsBody},
    {"POST", "/:name/config/export", &postConfigExport},
});

} // namespace

http::Router printersRoutes(PrintController *printController, std::shared_ptr<db::Database> database)
{
    return routes::routerOf(PrintersScope{printController, std::move(database)}, kRoutes);
}

} // namespace halvex
