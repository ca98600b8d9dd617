import QtQuick
import QtTest

// Signing in against the fake cloud: the form's checks, a wrong password that shows the
// cloud's own message and keeps the screen, the right one that closes it and turns the bar
// to "Logout", and logging out after the confirmation.
FlowCase {
    name: "Login"

    function test_sign_in_wrong_then_right() {
        openApp()
        click("loginButton")
        waitFor("loginScreen")

        click("loginSubmit")
        compare(waitFor("emailError").text, "This field cannot be empty.")
        compare(find("passwordError").text, "This field cannot be empty.")

        typeInto("emailField", "not-an-address")
        typeInto("passwordField", "wrong")
        click("loginSubmit")
        compare(find("emailError").text, "This field requires a valid email address.")
        compare(find("passwordError"), null)
        verify(!station.signedInAtCloud())

        typeInto("emailField", "ops@example.com")
        click("loginSubmit")
        compare(waitFor("loginErrorText", 10000).text, "These credentials do not match our records.")
        click("loginErrorClose")
        waitGone("loginErrorText")
        verify(find("loginScreen") !== null, "the login screen stays")
        compare(find("emailField").text, "ops@example.com")
        compare(find("passwordField").text, "wrong")

        typeInto("passwordField", "right-password")
        click("loginSubmit")
        waitGone("loginScreen", 10000)
        waitFor("logoutButton", 10000)
        verify(station.signedInAtCloud())

        click("logoutButton")
        click("cancelButton")
        wait(200)
        verify(find("logoutButton") !== null, "Cancel keeps the account signed in")
        verify(station.signedInAtCloud())

        click("logoutButton")
        click("acceptButton")
        waitFor("loginButton", 10000)
        verify(!station.signedInAtCloud())
    }

    function test_password_visibility_and_back() {
        openApp()
        click("loginButton")
        const password = waitFor("passwordField")
        compare(password.echoMode, TextInput.Password)
        click("passwordVisibility")
        compare(password.echoMode, TextInput.Normal)
        click("backButton")
        waitGone("loginScreen")
        verify(find("loginButton") !== null)
    }
}
