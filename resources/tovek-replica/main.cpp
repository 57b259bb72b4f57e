// tovek-replica: the local accounting server that the Tovek shell starts for
// one company opened offline, and the one-shot outbox tool.
//
//   tovek-replica --replica --contentRoot DIR
//       environment: ASPNETCORE_URLS, Replica__DatabasePath,
//       Replica__CloudOrigin, Replica__WriteEnabled; one JSON line on
//       standard input; "TOVEK_REPLICA <port>" on standard output; ends when
//       standard input closes or on SIGTERM.
//   tovek-replica --inspect-outbox | --export-outbox
//       one JSON request line on standard input; "TOVEK_OUTBOX <count>".
#include "outbox_tool.h"
#include "replica_mode.h"

#include <sodium.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    // Everything written is owner-only: the database, its journal, exports.
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) {
        std::fputs("tovek-replica: no cryptographic library\n", stderr);
        return 1;
    }
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--inspect-outbox" || args[0] == "--export-outbox"))
        return tovek::replica::run_outbox_tool(args[0] == "--export-outbox");
    if (args.size() == 3 && args[0] == "--replica" && args[1] == "--contentRoot")
        return tovek::replica::run_replica_mode(std::string(args[2]));
    std::fputs("usage: tovek-replica --replica --contentRoot DIR | --inspect-outbox | --export-outbox\n", stderr);
    return 2;
}
