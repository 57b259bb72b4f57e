#pragma once

#include <string>

namespace tovek::bench {

// Prints the time to set one document as a PDF beside the former writer's,
// with `note` (the machine's load) at the end of each line.
void print_pdf_figures(const std::string& note);

} // namespace tovek::bench
