#pragma once

// The application's toasts, between C++ and the root view's toast overlay: controllers post
// and withdraw toasts here; the overlay shows them and reports those that went away.

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace halvex {

class ToastCenter : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    // The one instance (QML gets the same object).
    static ToastCenter *instance();
    static ToastCenter *create(QQmlEngine *, QJSEngine *);

    /// Shows a toast: { id, title, description, look: "success"|"error"|"warning", autoCloseMs (0: stays) }.
    /// A toast with the id of one on screen replaces it.
    Q_INVOKABLE void show(const QVariantMap &toast);
    /// Withdraws the toast of that id.
    Q_INVOKABLE void dismiss(const QString &id);
    /// The overlay reports a toast that left the screen (timed out, closed or pushed out).
    Q_INVOKABLE void reportGone(const QString &id);

Q_SIGNALS:
    void shown(const QVariantMap &toast);
    void dismissed(const QString &id);
    void gone(const QString &id);

private:
    explicit ToastCenter(QObject *parent = nullptr);
};

} // namespace halvex
