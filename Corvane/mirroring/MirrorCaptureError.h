#pragma once

#include <QString>

#include <exception>
#include <string>

namespace corvane {

// The one error of a broadcast's capture and encoder set-up: a complete user-facing sentence,
// shown unchanged. Diagnostic detail goes to the log, never into the message.
class MirrorCaptureError : public std::exception {
public:
    explicit MirrorCaptureError(QString message) : m_message(std::move(message)), m_what(m_message.toStdString()) {}

    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

} // namespace corvane
