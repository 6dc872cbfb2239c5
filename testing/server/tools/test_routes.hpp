#pragma once
// The "/_test/" HTTP controls of the tolvane-test-server executable: the library's test API
// over HTTP, for end-to-end tests that run the server as a separate process.
#include "tolvane/testing/test_server.hpp"

namespace tolvane::testing {

// `server` is read at each request: it may be set after the routes are made.
ExtraRoutes make_test_routes(TestServer* const& server);

}  // namespace tolvane::testing
