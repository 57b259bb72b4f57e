// A stand-in for the sidecar program in its outbox-tool mode, for tests of the
// shell's side. It reads the request line, appends "<mode> <line>" to the file
// named by FAKE_OUTBOX_RECORD, and answers with the contents of the file at
// the request's "databasePath" as its whole standard output (a missing file
// is a database it cannot open: exit status 1, no output). In export mode it
// also writes the export password into the destination. Environment:
//   FAKE_OUTBOX_EXIT=N        exit with N after answering
//   FAKE_OUTBOX_SIGNAL=1      end by SIGKILL after answering
//   FAKE_OUTBOX_CLOSE_INPUT=1 close standard input unread and answer nothing
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool env_is(const char* name, const char* value)
{
    const char* set = std::getenv(name);
    return set && std::strcmp(set, value) == 0;
}

std::string read_line()
{
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    if (env_is("FAKE_OUTBOX_CLOSE_INPUT", "1")) {
        ::close(STDIN_FILENO);
        return 0;
    }
    std::string mode = argc > 1 ? argv[1] : "";
    std::string line = read_line();
    if (const char* record = std::getenv("FAKE_OUTBOX_RECORD")) {
        std::ofstream out(record, std::ios::app);
        out << mode << " " << line;
    }
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request["databasePath"].is_string())
        return 2;
    std::ifstream database(request["databasePath"].get<std::string>());
    if (!database)
        return 1;
    std::stringstream answer;
    answer << database.rdbuf();
    if (mode == "--export-outbox" && request["destination"].is_string()) {
        std::ofstream exported(request["destination"].get<std::string>());
        exported << request["exportPassword"].dump();
    }
    std::fputs(answer.str().c_str(), stdout);
    std::fflush(stdout);
    if (env_is("FAKE_OUTBOX_SIGNAL", "1"))
        ::raise(SIGKILL);
    if (const char* code = std::getenv("FAKE_OUTBOX_EXIT"))
        return std::atoi(code);
    return 0;
}
