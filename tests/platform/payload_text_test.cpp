/*
 * Exercises PayloadText, which holds text either by adopting a C-allocated buffer together with a
 * release callback and owner, or by taking over a std::string's storage. The tests check that the
 * release callback runs exactly once, whether on destruction or when move assignment replaces the
 * value. They also check that a moved-from value reads as empty, that long strings keep their
 * buffer, and that shorten can follow an in-place edit.
 */
#include "platform/payload_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tovek::platform {
namespace {

using namespace std::string_literals;

// A buffer made as a C library makes one, counting how often it is let go.
struct Adopted {
    // Shared counter of release calls; every test that counts resets it first.
    static inline int released = 0;
    static void release(void* owner)
    {
        ++released;
        std::free(owner);
    }
    // Copies size + 1 bytes so the terminating null comes along; the same pointer is both the text
    // and the owner later passed to release.
    static PayloadText make(const char* text, std::size_t size)
    {
        auto* data = static_cast<char*>(std::malloc(size + 1));
        std::memcpy(data, text, size + 1);
        return PayloadText(data, size, release, data);
    }
};

TEST(PayloadText, AdoptsABufferAndLetsItGoOnce)
{
    Adopted::released = 0;
    {
        auto text = Adopted::make("YWJj", 4);
        EXPECT_EQ(text.view(), "YWJj");
        EXPECT_EQ(text.size(), 4u);
        PayloadText moved(std::move(text));
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.view(), "");
        EXPECT_EQ(moved.view(), "YWJj");
        EXPECT_EQ(Adopted::released, 0);
    }
    EXPECT_EQ(Adopted::released, 1);
}

TEST(PayloadText, MoveAssignmentLetsTheOldBufferGo)
{
    Adopted::released = 0;
    auto first = Adopted::make("abc", 3);
    // The embedded null byte checks that the stored size, not a null search, bounds the view.
    auto second = Adopted::make("de\0f", 4);
    // Recorded to prove that move assignment hands over this very buffer instead of copying it.
    const char* buffer = second.view().data();
    first = std::move(second);
    EXPECT_EQ(Adopted::released, 1);
    EXPECT_EQ(first.view(), "de\0f"s);
    EXPECT_EQ(first.view().data(), buffer);
    first = PayloadText();
    EXPECT_EQ(Adopted::released, 2);
    EXPECT_TRUE(first.empty());
}

TEST(PayloadText, KeepsAStringsBufferWithoutCopyingIt)
{
    // Large enough to live on the heap, so matching pointers show the string's own buffer was
    // kept.
    std::string source(100000, 'Q');
    const char* buffer = source.data();
    PayloadText text(std::move(source));
    EXPECT_EQ(text.view().data(), buffer);
    EXPECT_EQ(text.size(), 100000u);

    // A short string may be stored inside the string object itself, so the move check below guards
    // against a view left pointing into the moved-from object.
    PayloadText small("p\0q"s);
    EXPECT_EQ(small.view(), "p\0q"s);
    PayloadText moved(std::move(small));
    EXPECT_EQ(moved.view(), "p\0q"s) << "a short string's text survives the move";
}

TEST(PayloadText, ShortensAfterAnInPlaceChange)
{
    PayloadText text(std::string("YWJj"));
    std::memcpy(text.data(), "abc", 3);
    text.shorten(3);
    EXPECT_EQ(text.view(), "abc");
    text.shorten(0);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.view(), "");
}

} // namespace
} // namespace tovek::platform
