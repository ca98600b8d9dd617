#include "platform/credential_store.h"
#include "test_env.h"

#include <gtest/gtest.h>

using namespace halvex;

// Runs under a private session bus with an unlocked gnome-keyring (see with-keyring).
TEST(KeychainCredentialStore, WritesReadsAndRemovesSecrets)
{
    KeychainCredentialStore store(QStringLiteral("Halvex-test"));
    const QString key = QStringLiteral("pellora-token");
    EXPECT_EQ(test::await(store.read(key)), std::nullopt);
    test::await(store.write(key, QStringLiteral("s3cret with spaces ü")));
    EXPECT_EQ(test::await(store.read(key)), QStringLiteral("s3cret with spaces ü"));
    test::await(store.write(key, QStringLiteral("second")));
    EXPECT_EQ(test::await(store.read(key)), QStringLiteral("second"));
    test::await(store.remove(key));
    EXPECT_EQ(test::await(store.read(key)), std::nullopt);
    test::await(store.remove(key));  // removing an absent item is fine
}

TEST(MemoryCredentialStore, BehavesLikeTheRealOne)
{
    MemoryCredentialStore store;
    test::await(store.write(QStringLiteral("a"), QStringLiteral("1")));
    EXPECT_EQ(test::await(store.read(QStringLiteral("a"))), QStringLiteral("1"));
    test::await(store.remove(QStringLiteral("a")));
    EXPECT_EQ(test::await(store.read(QStringLiteral("a"))), std::nullopt);
}
