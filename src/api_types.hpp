// Plain request and reply records of the local HTTP API, so that handlers never see Beast.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common.hpp"
#include "json_util.hpp"

namespace launcher {

struct ApiRequest {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // the clean path, without the query
    std::map<std::string, std::string> params;   // path parameters such as "id", percent-decoded
    std::string body;
};

struct ApiReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// The common reply form: compact JSON, keys sorted, <>& escaped, one line feed.
inline ApiReply JSONReply(int status, const json& value) {
    return ApiReply{status, "application/json", DumpJSON(value) + "\n"};
}

// {"error": text, "status": "error"}
inline ApiReply ErrorReply(int status, std::string_view text) {
    return JSONReply(status, json{{"error", text}, {"status", "error"}});
}

// A handler runs as its own task; it may await lobby calls or process stops.
using ApiHandler = std::function<asio::awaitable<ApiReply>(ApiRequest)>;

}  // namespace launcher
