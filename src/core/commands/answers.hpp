#pragma once
// What many commands answer.
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/view.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

// The view snapshot built now, after the command's own work.
inline nlohmann::ordered_json view_answer(App& app) { return nlohmann::ordered_json::parse(fresh_view_json(app)); }

// A refusal of the command's own.
inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// An error of another layer, as the page reads it: its display text (the outermost message).
inline std::unexpected<std::string> error_text(const Error& error) { return std::unexpected(error.render_plain()); }

}  // namespace tolvane::desktop
