// The digest a PIN is checked against: it opens for the PIN alone, never holds the PIN, and
// reads back only from its own stored form.

#include "models/pin_digest.h"

#include <gtest/gtest.h>

using namespace halvex;

TEST(PinDigest, MatchesThePinAloneAndHoldsNoneOfIt)
{
    const PinDigest digest = PinDigest::of(QStringLiteral("7086"));
    EXPECT_TRUE(digest.matches(QStringLiteral("7086")));
    for (const char *wrong : {"7087", "708", "70860", "", " 7086"})
        EXPECT_FALSE(digest.matches(QString::fromLatin1(wrong))) << wrong;
    EXPECT_EQ(digest.length, 4);
    EXPECT_EQ(digest.salt.size(), PinDigest::kSaltBytes);
    EXPECT_EQ(digest.hash.size(), PinDigest::kHashBytes);
    const std::string stored = digest.toJson().dump();
    EXPECT_EQ(stored.find("7086"), std::string::npos);

    // A salt of its own each time: the same PIN never stores the same digest twice.
    const PinDigest again = PinDigest::of(QStringLiteral("7086"));
    EXPECT_NE(again.salt, digest.salt);
    EXPECT_NE(again.hash, digest.hash);
}

TEST(PinDigest, ReadsBackFromItsStoredFormOnly)
{
    const PinDigest digest = PinDigest::of(QStringLiteral("246813"));
    const auto read = PinDigest::fromJson(digest.toJson());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, digest);
    EXPECT_TRUE(read->matches(QStringLiteral("246813")));

    nlohmann::ordered_json otherKdf = digest.toJson();
    otherKdf["kdf"] = "md5";
    nlohmann::ordered_json badSalt = digest.toJson();
    badSalt["salt"] = "***";
    nlohmann::ordered_json noLength = digest.toJson();
    noLength.erase("length");
    for (const auto &json : {nlohmann::ordered_json("7086"), nlohmann::ordered_json(7086), nlohmann::ordered_json::object(),
                             otherKdf, badSalt, noLength})
        EXPECT_FALSE(PinDigest::fromJson(json)) << json.dump();
}
