#pragma once
// The realtime listener: one WebSocket connection to the server's "/api/ws", turning each change
// message into a kick of the engine's loop and telling the loop whether it is connected. It
// never ends the engine: a failure only means "not connected" and a later retry.
//
// Threads: run_realtime blocks its own thread (the listener's) until stopped. It owns the client
// copy it is given (copies share one connection pool) and reaches the loop only through the two
// channels; websocket_url is pure.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "tolvane/api/api_client.hpp"
#include "tolvane/util/channel.hpp"
#include "tolvane/util/clock.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// A kick carries nothing: what changed is found again by the pass.
using Kick = std::monostate;

// Reconnection delay: 2 s at first, doubled after each wait up to 60 s, back to 2 s after a
// connection that lasted longer than 60 s.
inline constexpr std::chrono::seconds kWsBackoffStart{2};
inline constexpr std::chrono::seconds kWsBackoffMax{60};
inline constexpr std::chrono::seconds kWsLongConnection{60};

// The tag of the listener's back-off waits on the clock (see ManualClock::wait_for_waiters).
inline constexpr std::string_view kRealtimeWaitTag = "realtime";

struct RealtimeOptions {
  // The clock of the back-off waits and of a connection's duration; nullptr: the real clock.
  Clock* clock = nullptr;
  // Extra CA certificates (PEM) to trust for wss, for instance a test server's own.
  std::optional<std::filesystem::path> ca_file;
};

// The server address (without trailing "/") with its first "http" replaced by "ws", then
// "/api/ws": "https://h" -> "wss://h/api/ws". An address without "http" is kept as it is.
std::string websocket_url(std::string_view server);

// Runs until `stop` is requested; returns at once when the client has no token. Blocks the
// calling thread (the listener's own).
void run_realtime(ApiClient client, std::optional<std::string> device_id, Sender<bool> connected,
                  Sender<Kick> kick, std::stop_token stop, RealtimeOptions options = {});

// One connection from opening to end: nothing when the server ended the stream, or the error.
// A requested stop closes the connection at once and returns an error.
Result<void> realtime_session(std::string_view url, std::string_view token, const Sender<bool>& connected,
                              const Sender<Kick>& kick, const std::optional<std::string>& device_id,
                              std::stop_token stop, const RealtimeOptions& options = {});

}  // namespace tolvane::engine
