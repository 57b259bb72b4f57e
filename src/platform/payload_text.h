#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovek::platform {

// The text of one large page-call argument, held in the buffer it was read
// into: a 10 MB file's base64 is never copied on its way to the command,
// which decodes it in place. Move-only; the buffer is let go through the
// owner's own release function. May be moved between threads.
class PayloadText {
public:
    using Release = void (*)(void* owner);

    PayloadText() = default;
    // Takes over the string's buffer.
    explicit PayloadText(std::string text);
    // Adopts `size` bytes at `data`, writable by whoever holds this; calls
    // `release(owner)` when it is let go (a null `release` releases nothing).
    PayloadText(char* data, std::size_t size, Release release, void* owner) noexcept
        : m_data(data)
        , m_size(size)
        , m_release(release)
        , m_owner(owner)
    {
    }

    PayloadText(PayloadText&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_release(std::exchange(other.m_release, nullptr))
        , m_owner(std::exchange(other.m_owner, nullptr))
    {
    }
    PayloadText& operator=(PayloadText&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_release = std::exchange(other.m_release, nullptr);
            m_owner = std::exchange(other.m_owner, nullptr);
        }
        return *this;
    }
    PayloadText(const PayloadText&) = delete;
    PayloadText& operator=(const PayloadText&) = delete;
    ~PayloadText() { reset(); }

    std::string_view view() const { return {m_data ? m_data : "", m_size}; }
    // For decoding in place.
    char* data() { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Keeps the first `size` bytes (an in-place decode ends shorter than it
    // began); the buffer itself stays as it is until it is let go.
    void shorten(std::size_t size);

private:
    void reset() noexcept;

    char* m_data = nullptr;
    std::size_t m_size = 0;
    Release m_release = nullptr;
    void* m_owner = nullptr;
};

// The large string arguments of one call, each under its key, in the order
// the page sent them.
using LargeTexts = std::vector<std::pair<std::string, PayloadText>>;

} // namespace tovek::platform
