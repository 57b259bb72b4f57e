#pragma once

#include "store.h"

#include <string>

// What the store's own tests record and open with.
namespace tovek::replica::testing_inputs {

inline DocumentInput invoice(std::string number)
{
    DocumentInput input;
    input.number = std::move(number);
    input.issue_date = "2026-12-01";
    input.partner = "Štúdio Ďatelina s.r.o.";
    input.total_cents = 12345;
    input.currency = "EUR";
    return input;
}

inline Key32 test_key()
{
    Key32 key{};
    key.fill(0x5a);
    return key;
}

} // namespace tovek::replica::testing_inputs
