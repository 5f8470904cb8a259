#pragma once
// The now-playing title: chosen from the manual entry, the now-playing file
// and the backend's programme, and pushed once per connection to the server
// of every connected output. A refused push is tried again 15 s later.
//
// The title loop is one task of the core's run time; each push is a task of
// its own that nobody awaits, its GET a blocking job. Title URLs carry the
// SHOUTcast password and Icecast requests Basic credentials: neither ever
// reaches a log line or an error text.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::core {

class Core;

// Cleans and stores the manual title (blank: none) and saves the state; the
// title loop takes it up within 250 ms.
void set_manual_title(Core& core, std::optional<std::string> title);
// Watches `path` for the title from now on (none: no file) and saves the state.
void set_nowplaying_file(Core& core, std::optional<std::string> path);

// Chooses the title anew; true when it or its source changed. Reads the
// now-playing file when one is set: off the core's workers then.
bool refresh_title(Core& core);
// Starts a push task for every connected output whose connection lacks the
// current title. Never waits for the network.
void push_metadata(const std::shared_ptr<Core>& core);

// Every 250 ms: the title re-evaluated, and pushes started when it changed,
// an output connected or a failed push's pause ended.
asio::awaitable<void> title_loop(std::shared_ptr<Core> core);

}  // namespace kestrun_broadcaster_core::core
