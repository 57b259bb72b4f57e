#pragma once

#include "store.h"

#include <cstdint>
#include <string>

namespace tovek::replica {

// An A4 PDF of a document, for the preview, saving and printing from the
// offline pages: its kind and number, the company, the issue date, the
// partner, the amount, the note and whether it waits to be sent, one under
// another. The text is set with Pango in DejaVu Sans (any sans-serif face
// fontconfig offers when that is missing), whose used letters cairo embeds
// with their Unicode mapping, so every letter prints and the text can be
// searched and copied. Lines too long for the page wrap; a document longer
// than a page goes on to the next. Any thread may call it (one document is
// set at a time); throws when Pango cannot be loaded or cairo fails.
std::string document_pdf(const Document& document, const std::string& company_name);

// An amount as a document prints it: "-1234,50 EUR".
std::string amount_text(std::int64_t cents, const std::string& currency);

} // namespace tovek::replica
