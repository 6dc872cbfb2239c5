#pragma once
// The pages' road without a window: a request (name, JSON arguments, window, page address) goes
// through the permissions and the dispatcher of a core on a fake desktop, against the local test
// server, and the test gets its one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands/invocation.hpp"
#include "core/signed_in_core.hpp"

namespace tolvane::desktop::testing {

// The settings page's address.
inline const std::string kOwnPage = "tolvane-app://localhost/index.html";

// Every answer, with the number of times the request was answered.
struct Answer {
  CommandResult result;
  int answers = 0;
  bool ok() const { return result.has_value(); }
  const nlohmann::ordered_json& value() const { return *result; }
  std::string error() const { return result ? std::string("(pas d'erreur)") : result.error(); }
};

struct CommandTest : SignedInCore {
  // On the manual clock, or on `app_clock` for engines that must run in real time.
  explicit CommandTest(Clock* app_clock = nullptr) : SignedInCore(app_clock) {}

  // One request from a page; waits for its answer, and a little more for a second one.
  Answer call(const std::string& name, Payload args = nlohmann::json::object(), const std::string& window = "main",
              const std::string& page = kOwnPage) {
    auto answer = std::make_shared<Answer>();
    auto first = std::make_shared<std::promise<void>>();
    auto mutex = std::make_shared<std::mutex>();
    Request request{name, std::move(args), Caller{window, page}, [answer, first, mutex](CommandResult r) {
                      std::lock_guard lock(*mutex);
                      if (answer->answers++ == 0) {
                        answer->result = std::move(r);
                        first->set_value();
                      }
                    }};
    invoke_from_page(*app, std::move(request));
    EXPECT_EQ(first->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    app->wait_tasks_idle();
    std::lock_guard lock(*mutex);
    return *answer;
  }
  static nlohmann::json args(const char* text) { return nlohmann::json::parse(text); }
};

}  // namespace tolvane::desktop::testing
