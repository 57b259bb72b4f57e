#pragma once

#include <atomic>
#include <cstdint>

namespace tovek {

// How many saves and prints are under way; above 0 holds an update install
// back. Any thread may read it or hold it up.
class BusyOperations {
public:
    std::uint64_t count() const { return m_count.load(std::memory_order_seq_cst); }

    // Holds the count up for as long as it lives, so every way out of an
    // operation (an error, a cancel, a stopped task) lowers it again.
    class Scope {
    public:
        explicit Scope(BusyOperations& busy) : m_busy(busy) { m_busy.m_count.fetch_add(1, std::memory_order_seq_cst); }
        ~Scope() { m_busy.m_count.fetch_sub(1, std::memory_order_seq_cst); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        BusyOperations& m_busy;
    };

private:
    std::atomic<std::uint64_t> m_count{0};
};

} // namespace tovek
