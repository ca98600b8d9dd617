#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace halvex {

// The system's opener could not be asked to open a path.
class OpenFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Asks the system to open the file or folder at the local path (a folder opens in the file
// manager). Throws OpenFileError when the system's opener fails; what the opened
// application then does is not looked at.
QCoro::Task<void> openFile(QString path);

} // namespace halvex
