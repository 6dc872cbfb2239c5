#include "tolvane/finder/badge_file.hpp"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::finder {
namespace {

// Reads the document as a stream of events, without building it: only "root" and the entries
// of "files" are kept, and any other member is skipped whatever it holds.
class Reader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("booléen"); }
  bool number_integer(json::number_integer_t) { return scalar("nombre"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("nombre"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("nombre"); }
  bool binary(json::binary_t&) { return scalar("binaire"); }

  bool string(std::string& value) {
    if (depth_ == 1 && member_ == Member::Root) {
      root_ = std::move(value);
      have_root_ = true;
      return true;
    }
    if (depth_ == 2 && member_ == Member::Files) {
      files_.add(key_, value);
      return true;
    }
    return scalar("texte");
  }

  bool start_object(std::size_t) { return open("objet"); }
  bool start_array(std::size_t) { return open("tableau"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (depth_ == 1) member_ = key == "root" ? Member::Root : key == "files" ? Member::Files : Member::Other;
    else if (depth_ == 2 && member_ == Member::Files) key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "texte JSON invalide (octet " + std::to_string(position) + ")";
    return false;
  }

  std::expected<BadgeFile, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!have_root_) return std::unexpected("membre « root » absent");
    if (!have_files_) return std::unexpected("membre « files » absent");
    return BadgeFile{std::move(root_), std::move(files_).finish()};
  }

 private:
  enum class Member { Root, Files, Other };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // A value that is neither the text of "root" nor a text in "files".
  bool scalar(const char* kind) {
    if (depth_ == 0) return fail("le document n'est pas un objet JSON");
    if (depth_ == 1 && member_ == Member::Root) return fail(std::string("« root » n'est pas un texte (") + kind + ")");
    if (depth_ == 1 && member_ == Member::Files) return fail(std::string("« files » n'est pas un objet (") + kind + ")");
    if (depth_ == 2 && member_ == Member::Files) return not_text(kind);
    return true;
  }

  bool open(const char* kind) {
    bool object = kind[0] == 'o';
    if (depth_ == 0 && !object) return fail("le document n'est pas un objet JSON");
    if (depth_ == 1 && member_ == Member::Root) return fail(std::string("« root » n'est pas un texte (") + kind + ")");
    if (depth_ == 1 && member_ == Member::Files) {
      if (!object) return fail(std::string("« files » n'est pas un objet (") + kind + ")");
      // A repeated "files" member replaces the earlier one, as a second key would.
      files_ = StatusMap::Builder();
      have_files_ = true;
    }
    if (depth_ == 2 && member_ == Member::Files) return not_text(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool not_text(const char* kind) {
    return fail("la valeur de « " + key_ + " » dans « files » n'est pas un texte (" + kind + ")");
  }

  int depth_ = 0;
  Member member_ = Member::Other;
  std::string key_;
  std::string root_;
  bool have_root_ = false;
  bool have_files_ = false;
  StatusMap::Builder files_;
  std::string error_;
};

}  // namespace

std::expected<BadgeFile, std::string> decode_badge_file(std::string_view text) {
  Reader reader;
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  return std::move(reader).result();
}

bool is_badge_file_name(std::string_view name) {
  return name.starts_with("badges") && name.ends_with(".json");
}

}  // namespace tolvane::finder
