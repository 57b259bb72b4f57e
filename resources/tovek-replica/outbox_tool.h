#pragma once

// The one-shot outbox tool: reads one request line on standard input, counts
// the operations that wait in a company's outbox and, for an export, writes
// them into a new database encrypted with the export password. Its whole
// standard output is "TOVEK_OUTBOX <count>"; any failure exits non-zero with
// nothing on standard output and no file left behind.
namespace tovek::replica {

int run_outbox_tool(bool export_mode);

} // namespace tovek::replica
