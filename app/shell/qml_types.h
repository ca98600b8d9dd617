#pragma once

// The QML module "Halvex" takes the controllers of the areas' libraries from here, and only
// from here: the areas' classes are plain Q_OBJECTs (they know nothing of QML), and the entry
// of each below gives it its name in the module and says whether views may create it. A new
// QML-facing class of an area gets an entry here.

#include "services/analytics.h"
#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "sources/photo_store.h"
#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "platform/connectivity_monitor.h"
#include "platform/local_files.h"
#include "platform/pending_operation.h"
#include "platform/window_control.h"
#include "services/remote_config.h"
#include "server/web_server_controller.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace halvex::qml {

struct PendingOperationForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PendingOperation)
    QML_NAMED_ELEMENT(PendingOperation)
    QML_UNCREATABLE("Answered by the controllers' operations")
};

struct LocalFilesForeign {
    Q_GADGET
    QML_FOREIGN(halvex::LocalFiles)
    QML_NAMED_ELEMENT(LocalFiles)
};

struct WindowControlForeign {
    Q_GADGET
    QML_FOREIGN(halvex::WindowControl)
    QML_NAMED_ELEMENT(WindowControl)
};

struct AnalyticsForeign {
    Q_GADGET
    QML_FOREIGN(halvex::Analytics)
    QML_NAMED_ELEMENT(Analytics)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct ConnectivityMonitorForeign {
    Q_GADGET
    QML_FOREIGN(halvex::ConnectivityMonitor)
    QML_NAMED_ELEMENT(ConnectivityMonitor)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct RemoteConfigForeign {
    Q_GADGET
    QML_FOREIGN(halvex::RemoteConfig)
    QML_NAMED_ELEMENT(RemoteConfig)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct PrintControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PrintController)
    QML_NAMED_ELEMENT(PrintController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct PrintPoolControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PrintPoolController)
    QML_NAMED_ELEMENT(PrintPoolController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct EventsControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::EventsController)
    QML_NAMED_ELEMENT(EventsController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct PelloraApiControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PelloraApiController)
    QML_NAMED_ELEMENT(PelloraApiController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct PhotoStoreForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PhotoStore)
    QML_NAMED_ELEMENT(PhotoStore)
    QML_UNCREATABLE("Owned by the photo controller")
};

struct PhotoControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::PhotoController)
    QML_NAMED_ELEMENT(PhotoController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct DevicesControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::DevicesController)
    QML_NAMED_ELEMENT(DevicesController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

struct WebServerControllerForeign {
    Q_GADGET
    QML_FOREIGN(halvex::WebServerController)
    QML_NAMED_ELEMENT(WebServerController)
    QML_UNCREATABLE("Handed to the views by the provider scope")
};

} // namespace halvex::qml
