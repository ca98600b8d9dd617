#include "printing/printer_config_bootstrap.h"

#include "printing/print_controller.h"
#include "db/database.h"
#include "platform/log.h"
#include "printing/printer_config.h"
#include "printing/printers.h"
#include "services/remote_config.h"

#include <QPointer>

#include <stdexcept>

namespace halvex {

namespace {

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

QCoro::Task<void> loadPrinterConfigs(std::shared_ptr<RemoteConfig> remoteConfig, PrintController *printController,
                                     std::shared_ptr<db::Database> db)
{
    QPointer<PrintController> controller(printController);
    const db::Json configs = remoteConfig->get(QStringLiteral("printerConfigs")).value_or(db::Json::object());
    if (!configs.is_object())
        throw std::invalid_argument("\"printerConfigs\" must be an object");

    const std::vector<Printer> installed = co_await Printers::instance().list();

    const std::string platform = printerConfigPlatform.toStdString();
    const db::Json files = configs.contains(platform) ? configs.at(platform) : db::Json::array();
    if (!files.is_array())
        throw std::invalid_argument("\"printerConfigs\" for " + platform + " must be a list");

    for (const db::Json &entry : files) {
        const QString fileName = entry.is_string() ? QString::fromStdString(entry.get<std::string>())
                                                   : QString::fromStdString(entry.dump());
        QString failure;
        try {
            if (!entry.is_string())
                throw std::invalid_argument("the file name must be a text");
            const std::optional<QString> text = co_await remoteConfig->loader(fileName);
            if (!text) {
                log::info(QStringLiteral("no config for ") + fileName + QStringLiteral(" on this platform"));
                continue;
            }
            const db::Json config = decodePrinterConfig(text->toUtf8());
            const auto printerMember = config.find("printer");
            if (printerMember == config.end() || !printerMember->is_string())
                throw std::invalid_argument("\"printer\" must be a text");
            const auto driver = config.find("driverName");
            if (driver != config.end() && !driver->is_string())
                throw std::invalid_argument("\"driverName\" must be a text");
            const QString target = QString::fromStdString(printerMember->get<std::string>());

            std::vector<Printer> matching;
            for (const Printer &p : installed) {
                if (p.name == target)
                    matching.push_back(p);
            }
            if (matching.empty()) {
                log::info(QStringLiteral("no installed printer for config ") + target);
                continue;
            }
            for (const Printer &printer : matching) {
                const bool modified = co_await db->exists(QStringLiteral("printer-options-modified"), printer.name);
                if (modified) {
                    log::info(QStringLiteral("user modified ") + printer.name + QStringLiteral(" config, skipping"));
                    continue;
                }
                const std::optional<QString> refusal = co_await Printers::instance().importConfig(printer.name, config);
                if (!refusal) {
                    log::info(QStringLiteral("updated config for %1 (from pcfg: %2)").arg(printer.name, target));
                } else {
                    log::info(QStringLiteral("unable to load config for %1: %2").arg(fileName, *refusal));
                }
            }
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        if (!failure.isEmpty())
            log::info(QStringLiteral("unable to load config for %1: %2").arg(fileName, failure));
    }

    if (controller)
        co_await controller->printSizes.refresh();
}

} // namespace halvex
