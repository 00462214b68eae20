// Process entry: everything happens in the start-up sequence.
#include <csignal>

#include "app/startup.hpp"

int main() {
    // A closed pipe on standard output (the log's second target) or a peer
    // that went away must fail the write, not end the process mid-offload.
    std::signal(SIGPIPE, SIG_IGN);
    return korvel::app::run();
}
