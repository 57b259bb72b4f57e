// The cloud's answers as tovek-replica reads them ("prepare" and pushes), and
// document text on its way into a PDF.
#include "cloud.h"
#include "pdf.h"

#include <cstdint>
#include <string_view>

// The first byte picks the reader modulo 3: 0, 3, 6… read a company answer, 1, 4, 7… a push
// answer, and every other value builds a PDF. The rest of the bytes is the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        (void)read_company_answer(text, "c0ffee00-1234-4abc-8def-0123456789ab");
        break;
    case 1: {
        // Three operations with fixed ids give read_push_answer ids to match in order, so a body
        // with more than three results is refused.
        std::vector<Operation> sent(3);
        sent[0].id = "00000000-0000-4000-8000-000000000001";
        sent[1].id = "00000000-0000-4000-8000-000000000002";
        sent[2].id = "00000000-0000-4000-8000-000000000003";
        (void)read_push_answer(text, sent);
        break;
    }
    default: {
        Document document;
        document.number = std::string(text.substr(0, 64));
        document.partner = std::string(text);
        (void)document_pdf(document, std::string(text.substr(0, 200)));
        break;
    }
    }
    return 0;
}
