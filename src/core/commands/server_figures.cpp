#include "core/commands/server_figures.hpp"

#include "core/commands/answers.hpp"
#include "core/notices.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/records/account.hpp"

namespace tolvane::desktop {

namespace {

const char* const kNotConnected = "ce poste n'est pas connecté";

CommandResult get_server_info(App&, const Caller&, const CommandArgs&) {
  auto config = try_load_config();
  if (!config) return std::unexpected(std::string(kNotConnected));
  auto client = new_api_client(config->server, config->token);
  if (!client) return error_text(client.error());
  auto info = fetch_server_info(*client);
  if (!info) return error_text(info.error());
  return server_info_json(*info);
}

CommandResult answer_device(App& app, const Caller&, const CommandArgs& args) {
  auto question = app.host().device_question.get();
  if (!question) return view_answer(app);
  auto config = try_load_config();
  if (!config) return std::unexpected(std::string(kNotConnected));
  auto client = new_api_client(config->server, config->token);
  if (!client) return error_text(client.error());
  // The id goes into the address as one path segment, like every server value placed there.
  if (auto sent = post_device_answer(*client, question->device_id, args.text(0)); !sent) {
    return error_text(sent.error());  // the question stays pending
  }
  // A question stored since the answer left is cleared too: the server has just been answered.
  set_device_question(app, std::nullopt);
  return view_answer(app);
}

}  // namespace

void register_server_commands(CommandBodies& bodies) {
  bodies.emplace("get_server_info", get_server_info);
  bodies.emplace("answer_device", answer_device);
}

}  // namespace tolvane::desktop
