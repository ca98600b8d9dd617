/*
 * Sends one HTTP GET to a device, turns the outcome into a success flag and a message, and
 * publishes both to QML. test() starts the coroutine run(), which resets the state, awaits
 * testDeviceConnection() and stores its answer. m_generation ties an answer to the test that asked
 * for it, so a newer test supersedes one still waiting.
 */
#include "widgets/settings/device_connection_test.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

namespace halvex {

QCoro::Task<ConnectionTestResult> testDeviceConnection(std::shared_ptr<QNetworkAccessManager> network, QString host, int port,
                                                        std::chrono::milliseconds timeout)
{
    // A port such as 70000 makes the URL invalid, and the test then ends without sending a
    // request.
    const QUrl url(QStringLiteral("http://%1:%2/print-connection").arg(host).arg(port), QUrl::StrictMode);
    QString failure;
    if (!url.isValid() || url.host().isEmpty()) {
        failure = QStringLiteral("Invalid address");
    } else {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // The deleter hands the reply to deleteLater() on every way out of the coroutine, the
        // early co_return ones included.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network->get(request),
                                                                       [](QNetworkReply *r) { r->deleteLater(); });
        co_await qCoro(reply.get()).waitForFinished(timeout);
        if (!reply->isFinished()) {
            reply->abort();
            failure = QStringLiteral("Connection timed out");
        } else {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // A status means that something answered, so it decides before the network error text.
            // Redirects are not followed, so a 302 counts as an error just as a 404 does.
            if (status.isValid()) {
                const int code = status.toInt();
                if (code == 200)
                    co_return {true, QStringLiteral("Connection successful! Device found at %1:%2").arg(host).arg(port)};
                co_return {false, QStringLiteral("Device responded with error (%1)").arg(code)};
            }
            failure = reply->errorString();
        }
    }
    failure.remove(QStringLiteral("Exception: "));
    co_return {false, QStringLiteral("Could not connect: ") + failure};
}

DeviceConnectionTester::DeviceConnectionTester(QObject *parent)
    : QObject(parent)
    , m_network(std::make_shared<QNetworkAccessManager>())
{
}

DeviceConnectionTester::~DeviceConnectionTester() = default;

void DeviceConnectionTester::test(const QString &host, int port)
{
    QCoro::connect(run(host, port), this, [] {});
}

QCoro::Task<void> DeviceConnectionTester::run(QString host, int port)
{
    QPointer<DeviceConnectionTester> self(this);
    const quint64 generation = ++m_generation;
    m_testing = true;
    m_result.clear();
    m_success = false;
    Q_EMIT changed();
    const ConnectionTestResult outcome =
        co_await testDeviceConnection(m_network, host, port, std::chrono::milliseconds(m_timeoutMs));
    // self is tested first because m_generation belongs to the object. If a second test starts
    // while the first waits, the first resumes with 1 against 2 and leaves the state to the
    // second.
    if (!self || generation != m_generation)
        co_return;
    m_success = outcome.success;
    m_result = outcome.message;
    m_testing = false;
    Q_EMIT changed();
    Q_EMIT finished();
}

} // namespace halvex
