import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The sign-in page of the cloud account, opened from the top bar's "Login". A double tap
// in the bottom left corner picks the cloud's environment.
Page {
    id: screen
    objectName: "loginScreen"

    property QtObject providers
    readonly property QtObject api: providers ? providers.pelloraApiController : null
    property bool passwordVisible: false
    property string emailError: ""
    property string passwordError: ""

    Component {
        id: loginErrorDialog
        Dialog {
            objectName: "loginErrorDialog"
            property string message
            signal answered(var value)
            title: "Login Error"
            modal: true
            closePolicy: Popup.NoAutoClose
            anchors.centerIn: Overlay.overlay
            width: Math.min(440, Overlay.overlay.width - 48)
            Label {
                objectName: "loginErrorText"
                width: parent.width
                text: message
                wrapMode: Text.WordWrap
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "loginErrorClose"
                    text: "Close"
                    flat: true
                    onClicked: answered(true)
                }
            }
        }
    }
    Component { id: environmentDialog; EnvironmentDialog {} }

    function checkForm() {
        emailError = ViewRules.loginFieldError(emailField.text, true)
        passwordError = ViewRules.loginFieldError(passwordField.text, false)
        return emailError === "" && passwordError === ""
    }

    function submit() {
        if (!checkForm() || !api)
            return
        DialogHost.showAsync(screen, api.login(emailField.text, passwordField.text)).then(function (error) {
            if (!error) {
                if (screen.StackView.view)
                    Navigation.pop()
                return
            }
            DialogHost.ask(loginErrorDialog, screen, { message: String(error) })
        }, function (error) {
            DialogHost.ask(loginErrorDialog, screen, { message: String(error) })
        })
    }

    function pickEnvironment() {
        DialogHost.ask(environmentDialog, screen, {
            productionUrl: api ? api.productionApiUrl : "",
            stagingUrl: api ? api.stagingApiUrl : ""
        }).then(function (url) {
            if (url && api)
                api.setApiUrl(url)
        })
    }

    background: Rectangle { color: Theme.surface }

    // The environment picker's corner: a double tap only. Above the scrolling form, which
    // would take the taps otherwise; the card never reaches the corner.
    MouseArea {
        objectName: "environmentCorner"
        z: 1
        width: 25
        height: 25
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        onDoubleClicked: screen.pickEnvironment()
    }

    GradientBand {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: parent.height * 0.6
    }

    IconButton {
        objectName: "backButton"
        x: 8
        y: 8
        iconName: "back"
        iconSize: 24
        iconColor: Theme.primaryText
        tooltip: "Back"
        onClicked: Navigation.pop()
    }

    Flickable {
        anchors.fill: parent
        anchors.topMargin: 56
        contentHeight: Math.max(height, card.implicitHeight + 32)
        clip: true

        Pane {
            id: card
            Material.elevation: Theme.cardElevation
            Material.background: Theme.surface
            padding: screen.width < 640 ? 32 : 64
            width: Math.min(512, screen.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(16, (parent.height - implicitHeight) / 2 - 28)

            ColumnLayout {
                width: parent.width
                spacing: 32

                Label {
                    text: "Login to Pellora"
                    font.pixelSize: screen.width < 640 ? 36 : 48
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: note.implicitHeight + 24
                    color: Theme.faintGrey
                    border.color: "#BDBDBD"
                    radius: 8
                    RowLayout {
                        id: note
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 12
                        Icon { name: "info"; size: 20; color: Theme.grey; Layout.alignment: Qt.AlignTop }
                        Label {
                            Layout.fillWidth: true
                            text: "Login is optional. You only need to sign in if you want to use Cloud Printing or pull AI-processed images from the cloud."
                            color: Theme.grey
                            font.pixelSize: 13
                            lineHeight: 1.4
                            wrapMode: Text.WordWrap
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    TextField {
                        id: emailField
                        objectName: "emailField"
                        Layout.fillWidth: true
                        placeholderText: "Email"
                        focus: true
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        Keys.onReturnPressed: passwordField.forceActiveFocus()
                        Component.onCompleted: forceActiveFocus()
                    }
                    Label {
                        objectName: "emailError"
                        visible: text !== ""
                        text: screen.emailError
                        color: Theme.error
                        font.pixelSize: 12
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: passwordField
                            objectName: "passwordField"
                            Layout.fillWidth: true
                            placeholderText: "Password"
                            echoMode: screen.passwordVisible ? TextInput.Normal : TextInput.Password
                            Keys.onReturnPressed: screen.submit()
                        }
                        IconButton {
                            objectName: "passwordVisibility"
                            iconName: screen.passwordVisible ? "eyeOff" : "eye"
                            tooltip: screen.passwordVisible ? "Hide password" : "Show password"
                            onClicked: screen.passwordVisible = !screen.passwordVisible
                        }
                    }
                    Label {
                        objectName: "passwordError"
                        visible: text !== ""
                        text: screen.passwordError
                        color: Theme.error
                        font.pixelSize: 12
                    }
                }

                Button {
                    objectName: "loginSubmit"
                    Layout.fillWidth: true
                    text: "Login"
                    highlighted: true
                    onClicked: screen.submit()
                }
            }
        }
    }
}
