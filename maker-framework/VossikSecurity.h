#pragma once

// Small secrets in the desktop's secure storage (the Secret Service: GNOME Keyring, KWallet),
// secure random values and SHA-256, for the framework and the application.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vossik {

// A failure of secure storage, random generation or hashing, with the user's sentence.
// `operation` and `random` carry a status in the platform keychain's numbering (-25308 locked
// or refused, -25291 not available, -25300 not found); the others carry none.
class VossikSecurityError : public std::exception {
public:
    enum class Kind { operation, random, invalidConfiguration, hashing };

    static VossikSecurityError operation(std::int32_t status) { return {Kind::operation, status}; }
    static VossikSecurityError random(std::int32_t status) { return {Kind::random, status}; }
    static VossikSecurityError invalidConfiguration() { return {Kind::invalidConfiguration, 0}; }
    static VossikSecurityError hashing() { return {Kind::hashing, 0}; }

    Kind kind() const noexcept { return m_kind; }
    std::int32_t status() const noexcept { return m_status; }
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }
    friend bool operator==(const VossikSecurityError& a, const VossikSecurityError& b)
    {
        return a.m_kind == b.m_kind && a.m_status == b.m_status;
    }

private:
    VossikSecurityError(Kind kind, std::int32_t status);
    Kind m_kind;
    std::int32_t m_status;
    std::string m_what;
};

// The store's own failure for `legacyMacOS` items: the platform's status and its text (for the
// diagnostic log); callers show sentences of their own.
class VossikKeychainPlatformError : public std::exception {
public:
    VossikKeychainPlatformError(std::int32_t status, QString detail);
    std::int32_t status() const noexcept { return m_status; }
    const QString& detail() const noexcept { return m_detail; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::int32_t m_status;
    QString m_detail;
    std::string m_what;
};

// Secrets addressed by account name. Each call may fail.
class VossikSecretStore {
public:
    virtual ~VossikSecretStore() = default;
    virtual std::optional<QByteArray> read(const QString& account) = 0;
    virtual void write(const QByteArray& secret, const QString& account) = 0;
    // Removing an absent secret succeeds.
    virtual void remove(const QString& account) = 0;
};

// Items in the Secret Service's default collection with the attributes "service" and
// "account" (what `secret-tool store service S account A` writes, so either finds the
// other's items). Storage `deviceOnly` refuses empty and oversized secrets and reports
// failures as VossikSecurityError::operation; `legacyMacOS` stores any size and reports them as
// VossikKeychainPlatformError. No Secret Service on the session bus is status -25291. Calls are
// synchronous (a round trip on the session bus) and keep no state: any thread.
class VossikKeychainSecretStore final : public VossikSecretStore {
public:
    enum class Storage { deviceOnly, legacyMacOS };

    // Throws invalidConfiguration when the service name breaks the name rule: not empty, at
    // most 512 UTF-8 bytes, no control or format characters (Cc, Cf).
    VossikKeychainSecretStore(const QString& service, Storage storage);

    const QString& service() const { return m_service; }
    Storage storage() const { return m_storage; }

    std::optional<QByteArray> read(const QString& account) override;
    void write(const QByteArray& secret, const QString& account) override;
    void remove(const QString& account) override;

    static bool validName(const QString& name);

private:
    [[noreturn]] void failWith(std::int32_t status, const QString& detail) const;

    QString m_service;
    Storage m_storage;
};

namespace VossikSecureRandom {
// `count` (1 to 4096) secure random bytes; throws invalidConfiguration or random(status).
QByteArray bytes(int count);
// bytes(count) in URL-safe Base64 without padding.
QString base64URL(int count);
} // namespace VossikSecureRandom

} // namespace vossik

// Flat helpers; 0 is success.
// -1 when `buffer` is null or `count` is outside 1..4096; else the generator's status.
extern "C" std::int32_t vossik_secure_random(void* buffer, std::size_t count);
// -1 when a pointer is null or `length` is outside 1..2147483647; -2 when hashing failed;
// else 0 with the 32-byte digest in `output`.
extern "C" std::int32_t vossik_sha256(const void* data, std::size_t length, unsigned char* output);
