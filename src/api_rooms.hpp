// Room endpoints and room sync: the LobbySession members declared in api_auth.hpp live in
// api_rooms.cpp; this header adds the rules they share with their tests.
#pragma once

#include <string_view>

#include "api_auth.hpp"

namespace launcher {

// True when the lobby's refusal of a join means that the user already belongs to the room:
// one of five texts, compared whole, byte for byte.
bool IsAlreadyMemberText(std::string_view errDetail);

}  // namespace launcher
