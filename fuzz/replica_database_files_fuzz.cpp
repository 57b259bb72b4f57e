// The write-ahead log and its index as tovek-replica reads them before it
// opens a company database: the first two bytes give the index's length, the
// index follows, the rest is the log. No crash, no read past the bytes.
#include "database_files.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t shm_size = (std::size_t(data[0]) << 8 | data[1]) % 256;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if (shm_size > rest.size())
        shm_size = rest.size();
    (void)tovek::replica::check_write_ahead_log(rest.substr(shm_size), rest.substr(0, shm_size));
    return 0;
}
