/*
 * Relays toast requests as signals from one process-wide object, which C++ and QML share.
 */
#include "widgets/common/toast_center.h"

namespace halvex {

ToastCenter::ToastCenter(QObject *parent)
    : QObject(parent)
{
}

ToastCenter *ToastCenter::instance()
{
    static ToastCenter *center = new ToastCenter();
    return center;
}

ToastCenter *ToastCenter::create(QQmlEngine *, QJSEngine *)
{
    ToastCenter *center = instance();
    // Without this the QML engine could delete the object, leaving the static pointer in
    // instance() dangling.
    QJSEngine::setObjectOwnership(center, QJSEngine::CppOwnership);
    return center;
}

void ToastCenter::show(const QVariantMap &toast)
{
    Q_EMIT shown(toast);
}

void ToastCenter::dismiss(const QString &id)
{
    Q_EMIT dismissed(id);
}

void ToastCenter::reportGone(const QString &id)
{
    Q_EMIT gone(id);
}

} // namespace halvex
