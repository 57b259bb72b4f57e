/*
 * Gives PayloadText its owned-string form, its shortening and its release, which runs the owner's
 * function once and then empties the object.
 */
#include "platform/payload_text.h"

#include "common/result.h"

namespace tovek::platform {
namespace {

void delete_string(void* owner) { delete static_cast<std::string*>(owner); }

} // namespace

PayloadText::PayloadText(std::string text)
{
    // The string is held on the heap so its buffer stays put while the object moves, even for
    // short text that a moved std::string may not keep in place.
    auto* owned = new std::string(std::move(text));
    m_data = owned->data();
    m_size = owned->size();
    m_release = delete_string;
    m_owner = owned;
}

void PayloadText::shorten(std::size_t size)
{
    verify(size <= m_size);
    m_size = size;
}

void PayloadText::reset() noexcept
{
    if (m_release)
        m_release(m_owner);
    m_data = nullptr;
    m_size = 0;
    m_release = nullptr;
    m_owner = nullptr;
}

} // namespace tovek::platform
