#include "maker-framework/VossikError.h"

namespace vossik {

VossikError::VossikError(Kind kind, QString sentence)
    : m_kind(kind), m_sentence(std::move(sentence)), m_what(m_sentence.toStdString())
{
}

} // namespace vossik
