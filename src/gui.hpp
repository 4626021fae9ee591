// The built-in web page, served at the API's root.
#pragma once

#include <string_view>

#include "api_types.hpp"

namespace launcher {

// The page's bytes, embedded from web/index.html at build time.
std::string_view GuiPage();

// GET /: the page with "text/html; charset=utf-8".
asio::awaitable<ApiReply> guiHandler(ApiRequest req);

}  // namespace launcher
