// The host program: creates the application, hands control to App's entry point and
// ends when the last window closes.
#include "app_entry.h"

#include <QGuiApplication>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    return halvex::runApplication(app);
}
