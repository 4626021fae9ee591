// The line parser of the local TCP command channel and the handler that receives the commands
// the channel does not answer itself.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"
#include "json_util.hpp"

namespace launcher {

class Relay;

// One decoded command line: the "cmd" text and every other member, numbers as doubles.
struct ParsedCommand {
    std::string cmd;
    json data = json::object();
};

// Decodes one trimmed line. Errors: "json parse: <decoder text>", "missing 'cmd' field",
// "cmd field: <text>". A null "cmd" is the empty command; a member value that cannot be
// decoded (a number beyond the range of a double) is kept as a string of its raw JSON text.
Result<ParsedCommand> parseCommand(std::string_view raw);

// `line` without its trailing CR and LF bytes.
std::string_view trimLine(std::string_view line);

// Receives every command of a DS or game connection that the channel does not answer itself.
// Called on the connection's reader task, one command at a time, in line order; it must not
// wait (the relay hub's forwarding only queues).
class TCPHandler {
public:
    virtual ~TCPHandler() = default;
    virtual void Handle(const std::string& cmd, const json& data, const std::string& source,
                        const std::string& connID) = 0;
};

// The handler both listeners share: commands of the DS and of the game go to the relay hub.
// Without a hub it hands commands to nobody. io thread only.
class DefaultTCPHandler : public TCPHandler {
public:
    explicit DefaultTCPHandler(Relay* relay) : relay_(relay) {}
    void Handle(const std::string& cmd, const json& data, const std::string& source,
                const std::string& connID) override;

private:
    Relay* relay_;
};

}  // namespace launcher
