#pragma once

#include <QString>

#include <exception>
#include <string>

namespace vossik {

// The maker framework's one error type. Every case carries the complete sentence the user
// is shown; diagnostic detail (paths, errno, peers) goes to VossikDiagnostics instead.
class VossikError : public std::exception {
public:
    enum class Kind {
        invalid, // input the framework refuses: a malformed or oversized document, a refused selection
        storage, // saved state that could not be read or written
        service, // the maker's web services: bad address or limit, unreachable, bad reply
    };

    VossikError(Kind kind, QString sentence);

    static VossikError invalid(const QString& sentence) { return {Kind::invalid, sentence}; }
    static VossikError storage(const QString& sentence) { return {Kind::storage, sentence}; }
    static VossikError service(const QString& sentence) { return {Kind::service, sentence}; }

    Kind kind() const noexcept { return m_kind; }
    // The user-facing sentence, whatever the case.
    const QString& errorDescription() const noexcept { return m_sentence; }
    const char* what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const VossikError& a, const VossikError& b)
    {
        return a.m_kind == b.m_kind && a.m_sentence == b.m_sentence;
    }

private:
    Kind m_kind;
    QString m_sentence;
    std::string m_what;
};

// Thrown when the caller's stop token asked a framework operation to end. It is not a
// VossikError, so callers can tell a cancellation from a failure.
class VossikCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

} // namespace vossik
