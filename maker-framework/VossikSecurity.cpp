/*
 * Keeps secrets through libsecret, draws random bytes from the kernel and hashes with Qt. The
 * store's methods check their names, make one blocking call, take ownership of the GError it may
 * leave, and turn that error into a status with statusOf(); failWith() then picks the exception
 * type from the storage kind. The extern "C" functions at the end report by return code instead of
 * throwing, and VossikSecureRandom turns the random one's code into an exception.
 */
#include "maker-framework/VossikSecurity.h"

#include <QCryptographicHash>
#include <QList>

#include <libsecret/secret.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vossik {
namespace {

// statusOf() returns several of these numbers and errorDescription() chooses its sentence by them,
// so a changed value must suit both.
constexpr std::int32_t statusNotFound = -25300;
constexpr std::int32_t statusNotAvailable = -25291;
constexpr std::int32_t statusLocked = -25308;
constexpr std::int32_t statusAuthenticationFailed = -25293;
constexpr std::int32_t statusMissingEntitlement = -34018;
constexpr std::int32_t statusInternal = -26276;
// Counted in UTF-8 bytes, not characters: 200 characters of three bytes each make 600 and are
// refused.
constexpr qsizetype maximumNameBytes = 512;
constexpr qsizetype maximumDeviceOnlySecret = 1'048'576;

// The attribute layout `secret-tool` uses; names are not matched, so items stored by either
// are found by the other.
const SecretSchema* schema()
{
    // Static, so the pointer handed to libsecret stays valid for the whole run. The entry with a
    // null name ends the attribute list.
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &generic;
}

// unique_ptr does not call its deleter for a null pointer, so g_error_free() runs only when a call
// did leave an error.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, ErrorFree>;

// The keychain's numbering for what the Secret Service reported.
std::int32_t statusOf(const GError* error)
{
    // Error codes are numbered separately in each domain, so a code means something only after its
    // domain has been compared.
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED)
            return statusLocked;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT)
            return statusNotFound;
        return statusInternal;
    }
    // Must come before the general G_IO_ERROR test below, which would report a cancelled prompt as
    // storage that is not available.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return statusAuthenticationFailed; // a dismissed unlock prompt
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        // No session bus, or no Secret Service on it.
        return statusNotAvailable;
    }
    return statusInternal;
}

QString withStatus(const char* text, std::int32_t status, const char* closing)
{
    // Both pieces are read as UTF-8, which keeps the typographic apostrophe in one of the
    // sentences intact.
    return QString::fromUtf8(text) + QString::number(status) + QString::fromUtf8(closing);
}

} // namespace

// m_what is built by errorDescription(), which reads m_kind and m_status. This works because the
// class declares those two first, and members are initialised in declaration order.
VossikSecurityError::VossikSecurityError(Kind kind, std::int32_t status)
    : m_kind(kind), m_status(status), m_what(errorDescription().toStdString())
{
}

QString VossikSecurityError::errorDescription() const
{
    switch (m_kind) {
    case Kind::operation:
        switch (m_status) {
        case statusMissingEntitlement:
            return withStatus("This app installation is missing permission to use secure storage. Contact Vossik support "
                              "with security error ", m_status, ".");
        case statusLocked:
        case statusAuthenticationFailed:
            return withStatus("Secure storage is locked or needs your authorization. Unlock your device and try again. "
                              "(Security error ", m_status, ".)");
        case statusNotAvailable:
            return withStatus("The device\u2019s secure storage is unavailable. Try again or contact Vossik support with "
                              "security error ", m_status, ".");
        default:
            return withStatus("Secure storage could not be accessed. Try again or contact Vossik support with security "
                              "error ", m_status, ".");
        }
    case Kind::random:
        return withStatus("The device could not generate a secure value. Try again or contact Vossik support with "
                          "security error ", m_status, ".");
    case Kind::invalidConfiguration: return QStringLiteral("Secure storage or sign-in has an invalid configuration.");
    case Kind::hashing: return QStringLiteral("The sign-in request could not be prepared securely.");
    }
    return {};
}

// The text is taken from m_detail because the parameter has been moved from by then; m_detail must
// therefore stay declared before m_what.
VossikKeychainPlatformError::VossikKeychainPlatformError(std::int32_t status, QString detail)
    : m_status(status), m_detail(std::move(detail)),
      m_what("secure storage status " + std::to_string(status) + ": " + m_detail.toStdString())
{
}

bool VossikKeychainSecretStore::validName(const QString& name)
{
    if (name.isEmpty() || name.toUtf8().size() > maximumNameBytes)
        return false;
    // Goes by code points rather than UTF-16 units, so a character stored as a surrogate pair is
    // judged by its own category.
    for (const char32_t scalar : name.toUcs4()) {
        const auto category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return false;
    }
    return true;
}

VossikKeychainSecretStore::VossikKeychainSecretStore(const QString& service, Storage storage)
    : m_service(service), m_storage(storage)
{
    if (!validName(service))
        throw VossikSecurityError::invalidConfiguration();
}

// Never returns, and the callers rely on that to end their error branches. For deviceOnly the
// platform's detail text is dropped and only the status travels on.
void VossikKeychainSecretStore::failWith(std::int32_t status, const QString& detail) const
{
    if (m_storage == Storage::deviceOnly)
        throw VossikSecurityError::operation(status);
    throw VossikKeychainPlatformError(status, detail);
}

std::optional<QByteArray> VossikKeychainSecretStore::read(const QString& account)
{
    if (!validName(account))
        throw VossikSecurityError::invalidConfiguration();
    GError* raw = nullptr;
    // The attributes are passed as name and value pairs ended by a null pointer. The toUtf8()
    // temporaries live until the end of the full expression, so their pointers last for the whole
    // call.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service",
                                                            m_service.toUtf8().constData(), "account",
                                                            account.toUtf8().constData(), nullptr);
    // Owned before anything can throw, so the error is freed on each way out, after its message
    // has been copied.
    const ErrorPointer error(raw);
    if (error) {
        const std::int32_t status = statusOf(error.get());
        if (status == statusNotFound)
            return std::nullopt;
        failWith(status, QString::fromUtf8(error->message));
    }
    // No value and no error means there is no such item. A stored empty secret is different: it
    // comes back as an empty byte array, not as nullopt.
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies the bytes, which belong to the value and may not be used after the unref below.
    QByteArray secret(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return secret;
}

void VossikKeychainSecretStore::write(const QByteArray& secret, const QString& account)
{
    // A deviceOnly secret of exactly 1,048,576 bytes is accepted and one byte more is refused;
    // legacyMacOS skips this test.
    if (m_storage == Storage::deviceOnly && (secret.isEmpty() || secret.size() > maximumDeviceOnlySecret))
        throw VossikSecurityError::invalidConfiguration();
    if (!validName(account))
        throw VossikSecurityError::invalidConfiguration();
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
    // The label is for people to read, "mail anna" for service "mail" and account "anna". Lookups
    // go by the two attributes, not by this text.
    const QByteArray label = (m_service + u' ' + account).toUtf8();
    GError* raw = nullptr;
    // Items whose attributes match are replaced, so an account holds one item.
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value,
                                                              nullptr, &raw, "service", m_service.toUtf8().constData(),
                                                              "account", account.toUtf8().constData(), nullptr);
    // Released before the checks below, because failWith() throws and would leave the value
    // behind.
    secret_value_unref(value);
    const ErrorPointer error(raw);
    if (error)
        failWith(statusOf(error.get()), QString::fromUtf8(error->message));
    if (!stored)
        failWith(statusInternal, QStringLiteral("the Secret Service did not store the item"));
}

void VossikKeychainSecretStore::remove(const QString& account)
{
    if (!validName(account))
        throw VossikSecurityError::invalidConfiguration();
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", m_service.toUtf8().constData(), "account",
                               account.toUtf8().constData(), nullptr);
    const ErrorPointer error(raw);
    // The call's own result is not needed: when nothing matched, the secret is already absent,
    // which counts as success.
    if (error && statusOf(error.get()) != statusNotFound)
        failWith(statusOf(error.get()), QString::fromUtf8(error->message));
}

namespace VossikSecureRandom {

QByteArray bytes(int count)
{
    // Checked before the cast below, where a negative count would become a huge size, and reported
    // as a configuration error rather than a random failure.
    if (count < 1 || count > 4096)
        throw VossikSecurityError::invalidConfiguration();
    QByteArray buffer(count, '\0');
    const std::int32_t status = vossik_secure_random(buffer.data(), static_cast<std::size_t>(count));
    if (status != 0)
        throw VossikSecurityError::random(status);
    return buffer;
}

QString base64URL(int count)
{
    // 32 bytes give 43 characters, one fewer than padded Base64.
    return QString::fromLatin1(bytes(count).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace VossikSecureRandom
} // namespace vossik

extern "C" std::int32_t vossik_secure_random(void* buffer, std::size_t count)
{
    if (!buffer || count < 1 || count > 4096)
        return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom() may deliver less than was asked. If 1000 of 4096 bytes arrive, the next turn
        // asks for 3096 at offset 1000.
        const ssize_t got = getrandom(out + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The negated errno cannot be mistaken for the 0 of success. The buffer may be partly
            // filled by then.
            return errno > 0 ? -errno : -1;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

extern "C" std::int32_t vossik_sha256(const void* data, std::size_t length, unsigned char* output)
{
    // Empty input is refused too, and the upper limit is the largest signed 32-bit number.
    if (!data || !output || length < 1 || length > 2147483647u)
        return -1;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(static_cast<const char*>(data), static_cast<qsizetype>(length)));
    const QByteArray digest = hash.result();
    if (digest.size() != 32)
        return -2;
    // The caller must provide room for 32 bytes; no size is passed that could be checked here.
    std::memcpy(output, digest.constData(), 32);
    return 0;
}
