/*
 * Lets a module with no start-up checks or pending work start and stop successfully.
 */
#include "core/module.h"

namespace shortener {

asio::awaitable<std::expected<void, StartupError>> Module::Start() {
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> Module::Stop() { co_return; }

}  // namespace shortener
