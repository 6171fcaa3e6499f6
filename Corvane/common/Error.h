#pragma once

#include <QString>

#include <exception>
#include <string>
#include <utility>

namespace corvane {

namespace detail {
// Finds the component's free `sentence(XError)` by argument-dependent lookup; inside
// Failure the member `sentence()` would hide it.
template <typename Code>
QString sentenceOf(Code code)
{
    return sentence(code);
}
} // namespace detail

// The one exception type for component errors. Each component declares
// `enum class XError` and a free `QString sentence(XError)` beside it; operations that
// "may fail" throw `Failure<XError>`, and the layer that shows the failure reads the
// code and its user-facing sentence. Diagnostic detail never goes into the sentence.
template <typename Code>
class Failure : public std::exception {
public:
    explicit Failure(Code code) : m_code(code), m_what(detail::sentenceOf(code).toStdString()) {}

    Code code() const noexcept { return m_code; }
    QString sentence() const { return QString::fromStdString(m_what); }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Code m_code;
    std::string m_what;
};

template <typename Code>
[[noreturn]] inline void fail(Code code)
{
    throw Failure<Code>(code);
}

} // namespace corvane
