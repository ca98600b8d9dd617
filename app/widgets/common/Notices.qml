pragma Singleton
import QtQuick

// Where views post snack bars and toasts; the app layout shows the snack bars and the root
// view the toasts. Views never hold the bars themselves.
QtObject {
    // Standard display time of a snack bar.
    readonly property int standardDuration: 4000

    signal snackBarRequested(string text, bool isError, int duration)
    signal snackBarsCleared()
    signal toastRequested(string text)

    function showSnackBar(text, isError, duration) {
        snackBarRequested(text, isError === true, duration > 0 ? duration : standardDuration)
    }
    function clearSnackBars() { snackBarsCleared() }
    function showToast(text) { toastRequested(text) }
}
