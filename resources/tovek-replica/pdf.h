#pragma once

#include "store.h"

#include <string>

namespace tovek::replica {

// A one-page PDF of a document, for the preview, saving and printing from the
// offline pages. Text is set in the standard Helvetica font; letters outside
// its Windows-1252 encoding are written without their diacritics.
std::string document_pdf(const Document& document, const std::string& company_name);

// Text in Windows-1252 for a PDF string, with ( ) \ escaped.
std::string pdf_text(std::string_view utf8);

} // namespace tovek::replica
