// Cost of one log line as the launcher writes it (one formatted write to standard output and
// one to launcher.log), for comparing with the relay's cost per datagram. Run with standard
// output redirected to a file, in a scratch folder: it writes launcher.log there.
#include <chrono>
#include <cstdio>
#include <string>

#include "log.hpp"

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::stoi(argv[1]) : 200000;
    launcher::LogOpenFile("launcher.log");
    const std::string key = "3";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) launcher::Log("[udp:inject] to game peer {} ({} bytes)", key, 64);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    launcher::LogCloseFile();
    std::fprintf(stderr, "RESULT label=logger kind=ns_per_line size=0 rate=0 value=%.1f\n", ns / lines);
    return 0;
}
