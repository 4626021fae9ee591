/*
 * Serves the built-in page: GuiPage wraps the linked byte array and its size, and guiHandler
 * returns it with status 200.
 */
#include "gui.hpp"

namespace launcher {

extern const char kGuiPage[];
extern const std::size_t kGuiPageSize;

std::string_view GuiPage() { return std::string_view(kGuiPage, kGuiPageSize); }

asio::awaitable<ApiReply> guiHandler(ApiRequest) {
    co_return ApiReply{200, "text/html; charset=utf-8", std::string(GuiPage())};
}

}  // namespace launcher
