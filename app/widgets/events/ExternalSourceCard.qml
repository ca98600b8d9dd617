import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "External Photo Source": the HTTPS submission service that the photo intake polls for
// one event. Nothing is stored before "Save".
Pane {
    id: card
    objectName: "externalSourceCard"

    property EventsController events: null
    property string eventcode: ""
    property bool enabledForm: false
    property bool loaded: false
    property bool showPassword: false
    property string error: ""
    property bool _loadStarted: false
    signal message(string text)

    function _load() {
        _loadStarted = true
        Promise.resolve(events.getExternalSourceForm(eventcode)).then(function(form) {
            if (form) {
                urlField.text = form.url || ""
                passwordField.text = form.password || ""
                card.enabledForm = form.enabled === true
            }
            card.loaded = true
        }, function() {
            card.error = "Failed to load config"
            card.loaded = true
        })
    }

    function _save() {
        const check = EventViewRules.checkExternalSource(urlField.text, passwordField.text)
        if (check.action === "refuse") {
            error = check.error
            return
        }
        const op = check.action === "remove"
            ? events.removeExternalSource(eventcode)
            : events.setExternalSource(eventcode, enabledForm, passwordField.text, check.url)
        Promise.resolve(op).then(function() {
            card.error = ""
            card.message(check.action === "remove" ? "External source removed" : "External source saved")
        }, function(text) { card.error = text })
    }

    Component.onCompleted: if (!_loadStarted && events && eventcode !== "") _load()

    Material.elevation: 1
    contentHeight: loaded ? form.implicitHeight : 80

    BusyIndicator { anchors.centerIn: parent; visible: !card.loaded; running: visible }

    ColumnLayout {
        id: form
        width: parent.width
        visible: card.loaded
        spacing: 8

        RowLayout {
            spacing: 12
            Icon { name: "photo"; size: 26; color: "#616161" }
            ColumnLayout {
                spacing: 0
                Label { text: "External Photo Source"; font.pixelSize: 16; font.weight: Font.Medium }
                Label { text: "Pull photos from an external service"; color: "#616161"; font.pixelSize: 12 }
            }
        }
        MenuSeparator { Layout.fillWidth: true }
        TextField {
            id: urlField
            objectName: "endpointUrl"
            Layout.fillWidth: true
            placeholderText: "Endpoint URL (https://example.com/api/submissions/poll)"
        }
        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: passwordField
                objectName: "sourcePassword"
                Layout.fillWidth: true
                placeholderText: "Password"
                echoMode: card.showPassword ? TextInput.Normal : TextInput.Password
            }
            IconButton {
                objectName: "showPassword"
                iconName: card.showPassword ? "eyeOff" : "eye"
                onClicked: card.showPassword = !card.showPassword
            }
        }
        SwitchDelegate {
            objectName: "sourceEnabled"
            text: "Enabled"
            Layout.fillWidth: true
            checked: card.enabledForm
            onToggled: card.enabledForm = checked
            contentItem: ColumnLayout {
                spacing: 0
                Label { text: "Enabled"; Layout.rightMargin: 60 }
                Label {
                    text: card.enabledForm ? "Polling active" : "Polling paused"
                    color: card.enabledForm ? "#2E7D32" : "#707070"
                    font.pixelSize: 12
                }
            }
        }
        Label {
            objectName: "sourceError"
            visible: card.error !== ""
            text: card.error
            color: "#C62828"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        IconTextButton {
            objectName: "saveSource"
            iconName: "check"; text: "Save"
            highlighted: true
            onClicked: card._save()
        }
    }
}
