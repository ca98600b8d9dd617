/*
 * Makes and checks salted PBKDF2 digests of a PIN and moves them to and from JSON. PinDigest::of
 * draws a salt and derives the hash; matches derives again from the entry with the stored salt and
 * iteration count and compares the bytes. The iteration count travels with the digest, so a stored
 * one still matches after kIterations changes.
 */
#include "models/pin_digest.h"

#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace halvex {
namespace {

const char *const kKdf = "pbkdf2-sha256";

QByteArray derive(const QString &pin, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), salt, iterations,
                                              PinDigest::kHashBytes);
}

QByteArray randomSalt()
{
    QByteArray salt(PinDigest::kSaltBytes, Qt::Uninitialized);
    // Fills the buffer as 32-bit words, 16 / 4 = 4 of them; a kSaltBytes that is not a multiple of
    // 4 would leave its last bytes uninitialized.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), salt.size() / 4);
    return salt;
}

// Takes as long whatever bytes differ.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // derive yields kHashBytes, so a stored hash of another length never matches.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<QByteArray> base64(const nlohmann::ordered_json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    // Decoding stops at a character outside the alphabet instead of skipping it, so a damaged salt
    // or hash yields none, as does an empty one.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(it->get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

PinDigest PinDigest::of(const QString &pin)
{
    PinDigest digest;
    digest.salt = randomSalt();
    digest.hash = derive(pin, digest.salt, digest.iterations);
    digest.length = int(pin.size());
    return digest;
}

bool PinDigest::matches(const QString &entry) const
{
    if (entry.isEmpty() || hash.isEmpty())
        return false;
    return sameBytes(derive(entry, salt, iterations), hash);
}

nlohmann::ordered_json PinDigest::toJson() const
{
    return {{"kdf", kKdf},
            {"iterations", iterations},
            {"salt", salt.toBase64().toStdString()},
            {"hash", hash.toBase64().toStdString()},
            {"length", length}};
}

std::optional<PinDigest> PinDigest::fromJson(const nlohmann::ordered_json &json)
{
    if (!json.is_object() || json.value("kdf", "") != kKdf)
        return std::nullopt;
    const auto iterations = json.find("iterations");
    const auto length = json.find("length");
    if (iterations == json.end() || !iterations->is_number_integer() || length == json.end()
        || !length->is_number_integer())
        return std::nullopt;
    PinDigest digest;
    digest.iterations = iterations->get<int>();
    digest.length = length->get<int>();
    const auto salt = base64(json, "salt");
    const auto hash = base64(json, "hash");
    // length must be at least 1, so a digest made of an empty PIN does not read back.
    if (!salt || !hash || digest.iterations < 1 || digest.length < 1)
        return std::nullopt;
    digest.salt = *salt;
    digest.hash = *hash;
    return digest;
}

} // namespace halvex
