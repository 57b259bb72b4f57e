// Runs a fuzz target without libFuzzer: every file of the seed corpus, then a
// bounded number of deterministic mutations of them. Used where clang's
// libFuzzer is not the compiler (the sanitizer build in CI).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The fuzz target this driver is linked with; it aborts on any failed check, so returning here
// means the input passed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives back the bytes of each regular file in the folder. The error code keeps a missing or
// unreadable folder from throwing: the loop then sees no entries.
std::vector<Bytes> read_corpus(const std::filesystem::path& folder)
{
    std::vector<Bytes> corpus;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // An empty corpus becomes one empty seed, so the later `rng() % corpus.size()` never divides
    // by zero.
    if (corpus.empty())
        corpus.emplace_back();
    return corpus;
}

// Applies one to four random edits to a copy of the seed. The other seeds are only read, for
// splicing.
Bytes mutate(const Bytes& seed, const std::vector<Bytes>& corpus, std::mt19937_64& rng)
{
    static const char* const tokens[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "null", "true", "-1",
        "1e999", "\xEF\xBB\xBF", "\xC3\x28", "\x00", "/", "..", "=", "%00", "://", "\\u0000"};
    Bytes out = seed;
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        // Positions run from 0 to out.size(), so an insert can also append at the end.
        std::size_t pos = out.empty() ? 0 : rng() % (out.size() + 1);
        switch (rng() % 5) {
        case 0: // flip a byte
            if (!out.empty())
                out[rng() % out.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1: // insert a random byte
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
            break;
        case 2: // erase a range
            if (!out.empty()) {
                // The range starts at pos clamped to the last byte and covers at most 16 bytes,
                // never past the end. Example: size 10 and pos 10 give pos 9 and len 1; pos 3
                // gives a len of 1 to 7.
                std::size_t len = 1 + rng() % std::min<std::size_t>(out.size() - std::min(pos, out.size() - 1), 16);
                pos = std::min(pos, out.size() - 1);
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(pos), out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), pos + len)));
            }
            break;
        case 3: { // insert a token that parsers care about
            const char* token = tokens[rng() % std::size(tokens)];
            std::size_t len = std::strlen(token);
            // The "\x00" token has strlen 0; counting it as one byte inserts a NUL.
            if (len == 0)
                len = 1;
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), token, token + len);
            break;
        }
        default: { // splice in a piece of another seed
            const Bytes& other = corpus[rng() % corpus.size()];
            if (!other.empty()) {
                // from < other.size() and len <= other.size() - from, so the slice always stays
                // inside the other seed.
                std::size_t from = rng() % other.size();
                std::size_t len = 1 + rng() % (other.size() - from);
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), other.begin() + static_cast<std::ptrdiff_t>(from),
                    other.begin() + static_cast<std::ptrdiff_t>(from + len));
            }
            break;
        }
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments are the corpus folder (default ".") and an optional --runs=N. A non-numeric N
    // reads as 0, and 0 or a negative N runs no mutations.
    std::filesystem::path folder = argc > 1 ? argv[1] : ".";
    long runs = 10000;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::strtol(argv[i] + 7, nullptr, 10);
    }

    auto corpus = read_corpus(folder);
    // Every seed runs unchanged first, before any mutation.
    for (auto& seed : corpus)
        LLVMFuzzerTestOneInput(seed.data(), seed.size());

    // The fixed seed makes the sequence of mutations the same on every run over the same corpus in
    // the same order.
    std::mt19937_64 rng(0x70beca11);
    for (long i = 0; i < runs; ++i) {
        Bytes input = mutate(corpus[rng() % corpus.size()], corpus, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Reached only when no input made the target abort.
    std::printf("%zu seeds and %ld mutated inputs ran without a fault\n", corpus.size(), runs);
    return 0;
}
