import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The first-run guide: four steps (driver, test print, printer, device) with the printer
// makers' driver links, or the completed card. It changes no settings; the host decides
// when it shows and what dismissing does.
Pane {
    id: guide

    property bool showCompleted: false
    property int currentStep: 1
    property bool isCompleted: showCompleted
    signal dismiss()
    signal openLink(string url)

    onShowCompletedChanged: isCompleted = showCompleted

    readonly property var steps: [
        { icon: "download", title: "Install Your Printer Driver", subtitle: "This allows your computer to communicate with your printer" },
        { icon: "printer", title: "Test Your Printer", subtitle: "Make sure your computer can print to it" },
        { icon: "gear", title: "Select Your Printer", subtitle: "Choose which printer to use with Pellora" },
        { icon: "devices", title: "Connect Your Device", subtitle: "Link your iPad, iPhone, Mac, PC, or Android running Pellora Live" }
    ]
    readonly property var makers: [
        { brand: "DNP", region: "USA", url: "https://dnpphoto.com/en-us/Support/Drivers" },
        { brand: "DNP", region: "Europe", url: "https://www.dnpphoto.eu/en/drivers" },
        { brand: "Fujifilm", region: "USA", url: "https://www.fujifilm.com/us/en/business/photofinishing" },
        { brand: "HiTi", region: "Global", url: "https://www.hiti.com/support/download" },
        { brand: "Sinfonia", region: "USA", url: "https://sinfonia-usa.com/support/downloads" },
        { brand: "Citizen", region: "Europe", url: "https://www.citizen-europe.com/support/drivers-tools" },
        { brand: "Primera", region: "Global", url: "https://www.primera.com/drivers" }
    ]
    readonly property string trustHelpUrl: "https://support.apple.com/en-us/109054"
    readonly property real progress: currentStep / 4

    function nextStep() {
        if (currentStep < 4)
            ++currentStep
        else
            isCompleted = true
    }
    function prevStep() {
        if (currentStep > 1)
            --currentStep
    }
    function restartSetup() {
        isCompleted = false
        currentStep = 1
    }

    Material.elevation: Theme.cardElevation
    Material.background: isCompleted ? "#E8F5E9" : Theme.surface
    padding: 0

    contentItem: Item {
        implicitHeight: guide.isCompleted ? completed.implicitHeight : steps.implicitHeight

        // Completed.
        RowLayout {
            id: completed
            objectName: "quickStartCompleted"
            visible: guide.isCompleted
            width: parent.width
            spacing: 16
            Rectangle {
                Layout.leftMargin: 16
                Layout.topMargin: 16
                Layout.bottomMargin: 16
                implicitWidth: 40; implicitHeight: 40; radius: 20
                color: Theme.green
                Icon { anchors.centerIn: parent; name: "check"; color: "white" }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: "Setup Complete!"; font.pixelSize: 16; font.bold: true; color: Theme.green }
                Label { text: "You're ready to start printing"; color: Theme.grey; font.pixelSize: 13 }
            }
            Button {
                objectName: "reviewSteps"
                flat: true
                text: "Review steps"
                onClicked: guide.restartSetup()
            }
            IconButton {
                objectName: "closeCompleted"
                iconName: "close"
                onClicked: guide.dismiss()
                Layout.rightMargin: 8
            }
        }

        // In progress.
        ColumnLayout {
            id: steps
            objectName: "quickStartSteps"
            visible: !guide.isCompleted
            width: parent.width
            spacing: 0

            ProgressBar {
                objectName: "quickStartProgress"
                value: guide.progress
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 4
                spacing: 10
                Icon { name: "book"; color: Theme.primary }
                Label { text: "Quick Start"; font.bold: true }
                Label { objectName: "stepLabel"; text: "Step " + guide.currentStep + " of 4"; color: Theme.grey; font.pixelSize: 13 }
                Item { Layout.fillWidth: true }
                IconButton {
                    objectName: "skipSetup"
                    iconName: "close"
                    tooltip: "Skip setup"
                    onClicked: guide.dismiss()
                }
            }

            // The step's header.
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                Layout.bottomMargin: 8
                spacing: 12
                Rectangle {
                    implicitWidth: 40; implicitHeight: 40; radius: 10
                    color: Theme.primary
                    Icon { anchors.centerIn: parent; name: guide.steps[guide.currentStep - 1].icon; color: "white" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { objectName: "stepTitle"; text: guide.steps[guide.currentStep - 1].title; font.pixelSize: 16; font.bold: true; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    Label { text: guide.steps[guide.currentStep - 1].subtitle; color: Theme.grey; font.pixelSize: 13; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
            }

            // The steps share one height (the tallest's), so the footer and its buttons stay
            // in place from step to step.
            StackLayout {
                objectName: "quickStartStepPages"
                Layout.fillWidth: true
                // A stack lays its pages out edge to edge: the side margins are its own.
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                currentIndex: guide.currentStep - 1
                // Step 1.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 10
                    Label {
                        text: "Download and install the official driver from your printer's manufacturer. This is required before the Halvex can detect your printer."
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    Label { text: "Download driver for your printer:"; font.weight: Font.Medium }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: guide.makers
                            Button {
                                required property var modelData
                                objectName: "driver_" + modelData.brand + "_" + modelData.region
                                text: modelData.brand + " (" + modelData.region + ")  \u2197"
                                flat: false
                                Material.background: Theme.surface
                                onClicked: guide.openLink(modelData.url)
                            }
                        }
                    }
                    NoteBox {
                        tint: Theme.amber
                        iconName: "info"
                        text: "Already have your driver installed? Click Continue."
                        Layout.fillWidth: true
                    }
                }

                // Step 2.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 10
                    Label {
                        text: "Open any document or photo on your computer and print it using the normal print dialog. This confirms your printer driver is working correctly."
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    NoteBox {
                        tint: Theme.grey
                        iconName: "bulb"
                        textFormat: Text.StyledText
                        text: "<b>Quick test: </b>Open any image, press <tt>&nbsp;Ctrl+P&nbsp;</tt>, select your printer, and print."
                        Layout.fillWidth: true
                    }
                    NoteBox {
                        tint: Theme.error
                        iconName: "warning"
                        text: "If your printer doesn't appear in the print dialog, go back and install the driver first."
                        Layout.fillWidth: true
                    }
                }

                // Step 3.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 10
                    Label {
                        textFormat: Text.StyledText
                        text: "Select your printer from the <b>Printers</b> list below. We automatically configure common print sizes\u2014if something doesn't print correctly later, click the gear icon next to your printer to adjust."
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    NoteBox {
                        tint: Theme.grey
                        iconName: "printer"
                        text: "Your available printers are listed in the Printers panel below this guide."
                        Layout.fillWidth: true
                    }
                }

                // Step 4.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 10
                    Label {
                        textFormat: Text.StyledText
                        text: "Make sure <b>Pellora Live (v1.1.32+)</b> is running with an event active. Then connect using one of these methods:"
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    ConnectionOption {
                        iconName: "usb"; tint: Theme.green; boxColor: "#F1F8E9"
                        title: "USB Cable (Recommended)"
                        text: "Connect your device and tap \"Trust\" when prompted."
                        linkText: "Not seeing \"Trust\"?"
                        onLinkActivated: guide.openLink(guide.trustHelpUrl)
                        Layout.fillWidth: true
                    }
                    ConnectionOption {
                        iconName: "wifi"; tint: Theme.blue
                        title: "WiFi"
                        text: "Both devices must be on the same private WiFi network. Enable local network access in iOS Settings \u2192 Apps \u2192 Pellora."
                        warning: "Guest networks (hotels, venues, cafes) won't work\u2014they block device communication for security. Use your own mobile hotspot or portable router instead."
                        Layout.fillWidth: true
                    }
                    ConnectionOption {
                        iconName: "cable"; tint: Theme.purple
                        title: "Ethernet"
                        text: "Connect your iPad to the network via Ethernet adapter. Works like WiFi but with a wired connection."
                        Layout.fillWidth: true
                    }
                }
            }

            // Footer.
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                IconTextButton {
                    objectName: "quickStartBack"
                    flat: true
                    enabled: guide.currentStep > 1
                    iconName: "chevronLeft"
                    text: "Back"
                    onClicked: guide.prevStep()
                }
                Item { Layout.fillWidth: true }
                Row {
                    spacing: 6
                    Repeater {
                        model: 4
                        Rectangle {
                            required property int index
                            readonly property int step: index + 1
                            width: step === guide.currentStep ? 24 : 8
                            height: 8
                            radius: 4
                            color: step < guide.currentStep ? Theme.green : step === guide.currentStep ? Theme.primary : "#E0E0E0"
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                IconTextButton {
                    id: continueButton
                    objectName: "quickStartContinue"
                    highlighted: true
                    // As wide for "Finish" as for "Continue": the button does not move under the pointer.
                    Layout.preferredWidth: Math.max(implicitWidth, continueMetrics.advanceWidth + 80)
                    TextMetrics { id: continueMetrics; font: continueButton.font; text: "Continue" }
                    text: guide.currentStep === 4 ? "Finish" : "Continue"
                    trailingIconName: "chevronRight"
                    onClicked: guide.nextStep()
                }
            }
        }
    }
}
