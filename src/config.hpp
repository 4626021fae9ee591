// The launcher's settings: launcher.json, the environment and built-in defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common.hpp"

namespace launcher {

inline constexpr const char* kConfigFile = "launcher.json";
inline constexpr const char* kDefaultLobbyURL = "wss://lobby.tarnwick.net/ws";
inline constexpr const char* kDefaultLobbyRESTURL = "https://lobby.tarnwick.net/api";

// One instance, built by LoadConfig at start and shared by reference. io thread only: every
// change and the save that follows it run without a suspension point between them, so two
// saves never interleave and the file always holds one complete state.
struct Config {
    std::string DSPath;
    std::string GamePath;
    std::string Username;
    std::string Password;
    std::string RoomID;
    std::string LobbyURL;
    std::string LobbyRESTURL;
    std::int64_t APIPort = 0;
    std::int64_t DSTCP = 0;
    std::int64_t DSUDP = 0;
    std::int64_t GameTCP = 0;
    std::int64_t GameUDP = 0;
    std::string LogLevel;
    std::string DSFsltx;
};

Config LoadConfig(const std::filesystem::path& file = kConfigFile);
Result<> SaveConfig(const Config& cfg, const std::filesystem::path& file = kConfigFile);

// The exact bytes SaveConfig writes, or the encoding error.
Result<std::string> EncodeConfig(const Config& cfg);

std::string getEnv(const char* key, const std::string& fallback);
std::int64_t getEnvInt(const char* key, std::int64_t fallback);

// Per-user protection of the stored password (Base64 text; empty in, empty out).
Result<std::string> ProtectSecret(const std::string& plain);
Result<std::string> UnprotectSecret(const std::string& protectedText);

}  // namespace launcher
