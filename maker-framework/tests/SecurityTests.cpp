// The keychain store against GNOME Keyring's Secret Service on a private bus, cross-checked
// with secret-tool; secure random values and SHA-256.

#include "maker-framework/VossikSecurity.h"

#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

using namespace Qt::StringLiterals;

namespace vossik {
namespace {

using corvane::test::SecretServiceSession;
using Storage = VossikKeychainSecretStore::Storage;

class KeychainTest : public ::testing::Test {
protected:
    // start() returns an empty text on success and otherwise the reason. A machine without the
    // needed service therefore skips these tests instead of failing them.
    void SetUp() override
    {
        if (const QString why = SecretServiceSession::start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
    // A service of its own for each test, so tests never see each other's items.
    QString service = u"com.vossikhq.Tests."_s + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// Hands back the error itself, so a test can compare it with an expected one; nullopt means that
// nothing was thrown. Other exception types pass through and fail the test.
template <typename Function>
std::optional<VossikSecurityError> securityErrorOf(Function function)
{
    try {
        function();
    } catch (const VossikSecurityError& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(KeychainTest, NamesAreCheckedBeforeStorageIsTouched)
{
    const auto invalid = VossikSecurityError::invalidConfiguration();
    // The limit is 512 bytes of UTF-8, not characters: 171 euro signs take 3 bytes each, 513 in
    // all, and are refused. Control characters and the zero-width joiner are refused at any
    // length.
    for (const QString& bad : {QString(), QString(513, u'a'), u"a\tb"_s, u"a\u200db"_s, QString(171, u'\u20ac')})
        EXPECT_EQ(securityErrorOf([&] { VossikKeychainSecretStore(bad, Storage::legacyMacOS); }), invalid);
    EXPECT_FALSE(securityErrorOf([&] { VossikKeychainSecretStore(QString(512, u'a'), Storage::deviceOnly); }));

    VossikKeychainSecretStore store(service, Storage::legacyMacOS);
    EXPECT_EQ(securityErrorOf([&] { store.read(u"paired\ntv"_s); }), invalid);
    EXPECT_EQ(securityErrorOf([&] { store.write("x", u"paired\ntv"_s); }), invalid);
    EXPECT_EQ(securityErrorOf([&] { store.remove(u"paired\ntv"_s); }), invalid);

    VossikKeychainSecretStore deviceOnly(service, Storage::deviceOnly);
    // A deviceOnly store takes neither an empty secret nor one of a byte more than 1,048,576. The
    // empty case depends on the storage kind, since the legacyMacOS store in the next test keeps
    // an empty secret.
    EXPECT_EQ(securityErrorOf([&] { deviceOnly.write({}, u"a"_s); }), invalid);
    EXPECT_EQ(securityErrorOf([&] { deviceOnly.write(QByteArray(1'048'577, 'x'), u"a"_s); }), invalid);
}

TEST_F(KeychainTest, ItemsAreSharedWithSecretTool)
{
    VossikKeychainSecretStore store(service, Storage::legacyMacOS);
    EXPECT_EQ(store.read(u"paired-tv"_s), std::nullopt);

    store.write("first", u"paired-tv"_s);
    store.write("{\"token\":\"second\"}", u"paired-tv"_s);
    EXPECT_EQ(store.read(u"paired-tv"_s), QByteArray("{\"token\":\"second\"}"));
    QByteArray seen;
    ASSERT_EQ(SecretServiceSession::secretTool({u"lookup"_s, u"service"_s, service, u"account"_s, u"paired-tv"_s}, {}, &seen), 0);
    EXPECT_EQ(seen, QByteArray("{\"token\":\"second\"}"));
    // One item for the account, however often it was written.
    ASSERT_EQ(SecretServiceSession::secretTool({u"search"_s, u"--all"_s, u"service"_s, service, u"account"_s, u"paired-tv"_s}, {}, &seen), 0);
    // secret-tool heads each item it finds with its object path in brackets, so counting "[/"
    // counts the items. A second one would mean that the later write had added instead of
    // replaced.
    EXPECT_EQ(seen.count("[/"), 1) << seen.toStdString();

    // An item stored by secret-tool is read back, and an empty secret is kept as it is.
    ASSERT_EQ(SecretServiceSession::secretTool({u"store"_s, u"--label=x"_s, u"service"_s, service, u"account"_s, u"other"_s}, "from the tool"), 0);
    EXPECT_EQ(store.read(u"other"_s), QByteArray("from the tool"));
    store.write({}, u"empty"_s);
    // An optional holding an empty array is not the same as nullopt, so a stored empty secret
    // stays distinct from a missing one.
    EXPECT_EQ(store.read(u"empty"_s), QByteArray());

    store.remove(u"paired-tv"_s);
    // Removing an account that is already gone must pass quietly; an exception here would fail the
    // test.
    store.remove(u"paired-tv"_s);
    EXPECT_EQ(store.read(u"paired-tv"_s), std::nullopt);
    EXPECT_NE(SecretServiceSession::secretTool({u"lookup"_s, u"service"_s, service, u"account"_s, u"paired-tv"_s}), 0);
    EXPECT_EQ(store.read(u"other"_s), QByteArray("from the tool"));
}

TEST_F(KeychainTest, WithoutASecretServiceStorageIsUnavailable)
{
    // A bus with nothing on it and nothing to start on demand: the store reports storage
    // unavailable, never a plain file.
    const test::EmptySessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    const QString address = bus.address();
    QProcess probe;
    // The probe runs as a process of its own so that only its environment names the empty bus.
    // This process keeps its connection to the bus the other tests use.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, address);
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VOSSIK_SECRET_PROBE), {service, u"paired-tv"_s});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString printed = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_TRUE(printed.startsWith(u"error -25291"_s)) << printed.toStdString();
    EXPECT_TRUE(printed.contains(u"The device\u2019s secure storage is unavailable."_s)) << printed.toStdString();
}

TEST(VossikSecurityTest, SentencesRandomAndHashing)
{
    // Status -25308 has a sentence of its own that asks the user to unlock the device. -25300 gets
    // the general one, which carries the number for support.
    EXPECT_EQ(VossikSecurityError::operation(-25308).errorDescription(),
              u"Secure storage is locked or needs your authorization. Unlock your device and try again. (Security error -25308.)"_s);
    EXPECT_EQ(VossikSecurityError::operation(-25300).errorDescription(),
              u"Secure storage could not be accessed. Try again or contact Vossik support with security error -25300."_s);
    EXPECT_EQ(VossikSecurityError::random(-1).errorDescription(),
              u"The device could not generate a secure value. Try again or contact Vossik support with security error -1."_s);

    // Accepted sizes run from 1 to 4096; these values lie just outside both ends, and the next
    // line takes the upper end itself.
    for (int bad : {0, -1, 4097})
        EXPECT_EQ(securityErrorOf([&] { VossikSecureRandom::bytes(bad); }), VossikSecurityError::invalidConfiguration());
    EXPECT_EQ(VossikSecureRandom::bytes(4096).size(), 4096);
    std::set<QString> drawn;
    for (int i = 0; i < 20; ++i) {
        const QString text = VossikSecureRandom::base64URL(32);
        // 32 bytes are 256 bits, and at 6 bits a character that makes 42.67, so 43 characters
        // without "=" padding.
        EXPECT_EQ(text.size(), 43);
        // The bound of 128 is needed because isLetterOrNumber also accepts letters outside ASCII,
        // which have no place in base64url.
        for (QChar c : text)
            EXPECT_TRUE((c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_') << text.toStdString();
        drawn.insert(text);
    }
    EXPECT_EQ(drawn.size(), 20u);

    unsigned char digest[32];
    // Filled with a known pattern so that the refused call can be seen to leave the first byte
    // alone. A length of 0 is refused even with a valid pointer.
    std::fill(std::begin(digest), std::end(digest), 0xAA);
    EXPECT_EQ(vossik_sha256("abc", 0, digest), -1);
    EXPECT_EQ(digest[0], 0xAA);
    EXPECT_EQ(vossik_sha256(nullptr, 3, digest), -1);
    EXPECT_EQ(vossik_sha256("abc", 3, digest), 0);
    // The published SHA-256 test value for "abc", in the lower-case digits that toHex() produces.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(digest), 32).toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(vossik_secure_random(nullptr, 4), -1);
    // The buffer holds 32 bytes, so this length has to be refused before anything is written to
    // it.
    EXPECT_EQ(vossik_secure_random(digest, 4097), -1);
}

} // namespace
} // namespace vossik
