#include "printing/printer_config.h"

#include "models/margin_config.h"
#include "printing/printers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace halvex {
namespace {

using db::Json;

// The checked content of a configuration, ready to be written.
struct ImportPlan {
    std::vector<std::pair<QString, Json>> options;  // record key, option map
    std::optional<Json> disabledSizes;
    std::optional<bool> rotateLandscape;
    std::optional<bool> rotatePortrait;
};

std::optional<Json> member(const Json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return *it;
}

ImportPlan planImport(const QString &printerName, const Json &configuration)
{
    ImportPlan plan;
    const auto options = configuration.find("options");
    if (options == configuration.end() || !options->is_object())
        throw PrinterConfigError("\"options\" must be an object");
    for (const auto &[sizeMode, values] : options->items()) {
        if (!values.is_object())
            throw PrinterConfigError("options of \"" + sizeMode + "\" must be an object");
        // Stored options are never null: a null could never be sent to CUPS.
        for (const auto &[name, value] : values.items()) {
            if (value.is_null())
                throw PrinterConfigError("option \"" + name + "\" of \"" + sizeMode + "\" has no value");
        }
        plan.options.emplace_back(printerName + QLatin1Char('/') + QString::fromStdString(sizeMode), values);
    }
    if (auto disabled = member(configuration, "disabledSizes")) {
        if (!disabled->is_array())
            throw PrinterConfigError("\"disabledSizes\" must be a list");
        plan.disabledSizes = std::move(*disabled);
    }
    if (auto landscape = member(configuration, "rotateLandscapeImages")) {
        if (!landscape->is_boolean())
            throw PrinterConfigError("\"rotateLandscapeImages\" must be a bool");
        plan.rotateLandscape = landscape->get<bool>();
    }
    if (auto portrait = member(configuration, "rotatePortraitImages")) {
        if (!portrait->is_boolean())
            throw PrinterConfigError("\"rotatePortraitImages\" must be a bool");
        plan.rotatePortrait = portrait->get<bool>();
    }
    return plan;
}

// Past any photo sheet: a metre, or as many device pixels as a metre holds at 254 dpi.
constexpr double kMarginMmLimit = 1000;
constexpr int kMarginPixelLimit = 10000;
// No number within those needs a longer text.
constexpr std::size_t kMarginTextLimit = 32;
// How much of a name it does not know a refusal repeats.
constexpr qsizetype kQuoteLimit = 64;

QString quoted(const Json &value)
{
    const QString text = QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
    return text.size() > kQuoteLimit ? text.left(kQuoteLimit) + QStringLiteral("...") : text;
}

// The page-size keyword of one of the sizes, "/" and a mode's name.
bool isSizeModeOf(const std::vector<PrintSizePtr> &sizes, const QString &key)
{
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0 || !printModeFromName(key.mid(slash + 1)))
        return false;
    const QString pageSize = key.left(slash);
    return std::any_of(sizes.begin(), sizes.end(), [&](const PrintSizePtr &size) { return size && size->pageSize == pageSize; });
}

// A value the print pipeline reads as the margin key's number (MarginConfig's own reading),
// within the limits.
bool isBoundedMargin(const std::string &key, const Json &value)
{
    if (!value.is_string() && !value.is_number())
        return false;
    if ((value.is_string() ? value.get<std::string>() : value.dump()).size() > kMarginTextLimit)
        return false;
    Json single = Json::object();
    single[key] = value;
    MarginConfig read;
    try {
        read = MarginConfig::fromUnixOptionsMap(single);
    } catch (const MarginConfigFormatError &) {
        return false;
    }
    if (read.isEmpty())
        return false;  // a pixel text that is no whole number
    for (const auto *pixels : {&read.scalePixels, &read.offsetXPixels, &read.offsetYPixels})
        if (*pixels && std::abs(**pixels) > kMarginPixelLimit)
            return false;
    for (const auto *mm : {&read.topMm, &read.bottomMm, &read.leftMm, &read.rightMm, &read.bleedHorizontalMm,
                           &read.bleedVerticalMm, &read.offsetXMm, &read.offsetYMm})
        if (*mm && !(std::abs(**mm) <= kMarginMmLimit))
            return false;
    return true;
}

bool isTrue(const db::Value &value)
{
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace

QCoro::Task<db::Json> exportPrinterConfig(std::shared_ptr<db::Database> database, QString printerName)
{
    const QString prefix = printerName + QLatin1Char('/');
    db::Finder ofPrinter;
    ofPrinter.filter = db::Filter::test([prefix](const QString &key, const Json &) { return key.startsWith(prefix); });
    const auto records = co_await database->find(printerOptionsStore, ofPrinter);
    const db::Value disabled = co_await database->get(printerDisabledSizesStore, printerName);
    const db::Value landscape = co_await database->get(printerRotateLandscapeStore, printerName);
    const db::Value portrait = co_await database->get(printerRotatePortraitStore, printerName);

    Json config = Json::object();
    config["printer"] = printerName.toStdString();
    config["platform"] = printerConfigPlatform.toStdString();
    if (isTrue(landscape))
        config["rotateLandscapeImages"] = true;
    if (isTrue(portrait))
        config["rotatePortraitImages"] = true;
    if (disabled)
        config["disabledSizes"] = *disabled;
    Json options = Json::object();
    for (const auto &record : records)
        options[record.key.mid(prefix.size()).toStdString()] = record.value ? *record.value : Json::object();
    config["options"] = std::move(options);
    co_return config;
}

QCoro::Task<std::optional<QString>> importPrinterConfig(std::shared_ptr<db::Database> database, QString printerName,
                                                        db::Json configuration)
{
    const auto platform = configuration.is_object() ? configuration.find("platform") : configuration.end();
    if (!configuration.is_object() || platform == configuration.end() || !platform->is_string()
        || QString::fromStdString(platform->get<std::string>()) != printerConfigPlatform)
        co_return std::optional<QString>(printerConfigWrongPlatformMessage);

    const ImportPlan plan = planImport(printerName, configuration);
    co_await database->transaction([&plan, &printerName](db::Transaction &txn) {
        for (const auto &[key, values] : plan.options)
            txn.put(printerOptionsStore, key, values);
        if (plan.disabledSizes)
            txn.put(printerDisabledSizesStore, printerName, *plan.disabledSizes);
        if (plan.rotateLandscape)
            txn.put(printerRotateLandscapeStore, printerName, *plan.rotateLandscape);
        if (plan.rotatePortrait)
            txn.put(printerRotatePortraitStore, printerName, *plan.rotatePortrait);
    });
    co_return std::nullopt;
}

std::optional<QString> refusedPrinterOptions(const std::vector<PrintSizePtr> &sizes,
                                             const std::vector<PrinterOption> &driverOptions, const QString &sizeMode,
                                             const db::Json &options, const db::Json &stored)
{
    if (!isSizeModeOf(sizes, sizeMode))
        return QStringLiteral("Unknown size or mode: ") + quoted(Json(sizeMode.toStdString()));
    for (const auto &[name, value] : options.items()) {
        // What the record holds already comes back unchanged when a client edits one entry.
        if (stored.is_object()) {
            const auto kept = stored.find(name);
            if (kept != stored.end() && *kept == value)
                continue;
        }
        const QString keyword = QString::fromStdString(name);
        if (MarginConfig::isUnixOptionKey(keyword)) {
            if (!isBoundedMargin(name, value))
                return QStringLiteral("Invalid value for ") + keyword + QStringLiteral(": ") + quoted(value);
            continue;
        }
        const auto own = std::find_if(driverOptions.begin(), driverOptions.end(),
                                      [&](const PrinterOption &option) { return option.property == keyword; });
        if (own == driverOptions.end())
            return QStringLiteral("Unknown printer option: ") + quoted(Json(name));
        if (!value.is_string() || !own->values.contains(QString::fromStdString(value.get<std::string>())))
            return QStringLiteral("Unknown choice for ") + keyword + QStringLiteral(": ") + quoted(value);
    }
    return std::nullopt;
}

QByteArray encodePrinterConfig(const db::Json &configuration)
{
    return QByteArray::fromStdString(configuration.dump());
}

db::Json decodePrinterConfig(const QByteArray &text)
{
    db::Json json;
    try {
        json = db::Json::parse(text.constBegin(), text.constEnd());
    } catch (const db::Json::parse_error &e) {
        throw PrinterConfigError(std::string("not a printer configuration: ") + e.what());
    }
    if (!json.is_object())
        throw PrinterConfigError("not a printer configuration: the file holds no JSON object");
    return json;
}

} // namespace halvex
