#pragma once

// What a view may take from a file dialog: only a local file that exists.

#include <QObject>
#include <QString>
#include <QUrl>

namespace halvex {

class LocalFiles : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The local path of `url` when it names an existing regular file; empty otherwise.
    Q_INVOKABLE static QString existingFilePath(const QUrl &url);
    // The part of a path after its last "/" (empty for a path ending in "/").
    Q_INVOKABLE static QString fileName(const QString &path);
};

} // namespace halvex
