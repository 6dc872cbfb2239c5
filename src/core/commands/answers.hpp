#pragma once
// What many commands answer.
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands/command.hpp"
#include "core/view.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// The view snapshot built now, after the command's own work.
inline Answer view_answer(App& app) { return Answer::written(fresh_view_json(app)); }

// A refusal of the command's own.
inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// An error of another layer, as the page reads it: its display text (the outermost message).
inline std::unexpected<std::string> error_text(const Error& error) { return std::unexpected(error.render_plain()); }

}  // namespace tolvane::desktop
