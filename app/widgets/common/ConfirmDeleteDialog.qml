import QtQuick

// The one question asked before anything is deleted; only "Delete" answers true.
ConfirmDialog {
    objectName: "confirmDeleteDialog"
    title: "Delete?"
    text: "Are you sure you want to delete? This action cannot be undone."
    cancelText: "Cancel"
    acceptText: "Delete"
}
