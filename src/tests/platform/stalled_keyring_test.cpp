// The secret store against a Secret Service that never gives an answer (support/
// fake_secret_service.py on the test's session bus): one that answers nothing, and a locked one
// whose unlock prompt nobody answers. Every call ends within its bound with "trousseau
// indisponible", the question of the settings page never waits, and a failed read is answered
// from memory until the program is asked to try again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "desktop_support.hpp"
#include "keyring_support.hpp"
#include "platform/linux_credentials.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The most one call may take: the store's own bound and a little for a busy machine.
constexpr auto kCallBound = kKeyringWait + 5s;

class StalledSecretService : public ::testing::TestWithParam<const char*> {};

TEST_P(StalledSecretService, EveryCallEndsWithinItsBoundAndAFailedReadIsNotAskedAgain) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  testing::StalledKeyring keyring(GetParam());
  ASSERT_TRUE(keyring.start());
  auto store = make_secret_service_store();
  const std::string server = "https://tolvane.example";

  // The settings page's question: answered at once (nothing known), then told when known.
  std::atomic<bool> learned{false};
  auto began = Steady::now();
  EXPECT_EQ(store->known_password(server, "marie", [&] { learned = true; }), std::nullopt);
  EXPECT_LT(Steady::now() - began, 1s);
  ASSERT_TRUE(testing::eventually([&] { return learned.load(); }, kCallBound));
  began = Steady::now();
  EXPECT_EQ(store->known_password(server, "marie", {}), false);
  EXPECT_EQ(store->get_password(server, "marie").error().render_plain(), "trousseau indisponible");
  EXPECT_LT(Steady::now() - began, 1s);  // remembered: the service is not asked again

  // A caller that waits gets the text of an unavailable keyring within the bound.
  began = Steady::now();
  auto read = store->get_password(server, "paul");
  EXPECT_LT(Steady::now() - began, kCallBound);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render_plain(), "trousseau indisponible");
  began = Steady::now();
  EXPECT_FALSE(store->has_password(server, "paul"));
  EXPECT_LT(Steady::now() - began, 1s);

  // Writing and deleting are bounded alike.
  for (int write = 0; write < 2; ++write) {
    began = Steady::now();
    auto done = write ? store->set_password(server, "paul", "secret") : store->delete_password(server, "paul");
    EXPECT_LT(Steady::now() - began, kCallBound);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().render_plain(), "trousseau indisponible");
  }

  // Asked to try again, the store asks the service again, and waits for it again.
  store->forget(server, "marie");
  began = Steady::now();
  EXPECT_FALSE(store->get_password(server, "marie"));
  EXPECT_GE(Steady::now() - began, kKeyringWait - 1s);

  // The locked keyring was really asked to unlock: its prompt is the one nobody answers.
  if (std::string(GetParam()) == "locked") {
    EXPECT_TRUE(keyring.calls().contains("org.freedesktop.Secret.Prompt.Prompt"));
  }
  EXPECT_FALSE(keyring.calls().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Keyrings, StalledSecretService, ::testing::Values("silent", "locked"));

}  // namespace
}  // namespace tolvane::desktop
