/*
 * Decodes the JSON of a badge file, from memory or from an open descriptor, into a BadgeFile or a
 * French error text. The parser sends events to Reader, which follows its depth and the current
 * top-level member and passes path and identifier pairs to the map builder as they arrive.
 * ChunkSource and ChunkIterator present a file to the parser as single characters. A handler that
 * returns false ends the parse, so the outcome is read afterwards from the stored errors, the
 * source's before Reader's.
 */
#include "tolvane/finder/badge_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include <memory>

#include <nlohmann/json.hpp>

#include "tolvane/util/system_text.hpp"

namespace tolvane::finder {
namespace {

// "256 Mio", "64 Kio".
std::string size_text(std::size_t bytes) {
  // Both shifts round down: 1.5 MiB gives "1 Mio" and 500 bytes give "0 Kio".
  return bytes >= (std::size_t{1} << 20) ? std::to_string(bytes >> 20) + " Mio" : std::to_string(bytes >> 10) + " Kio";
}

// Reads the document as a stream of events, without building it: only "root" and the entries
// of "files" are kept, and any other member is skipped whatever it holds.
class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(const DecodeOptions& options) : files_(options.map_budget), options_(options) {}

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("booléen"); }
  bool number_integer(json::number_integer_t) { return scalar("nombre"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("nombre"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("nombre"); }
  bool binary(json::binary_t&) { return scalar("binaire"); }

  // Receives string values; member names go to key(). At depth 1 the value belongs to the
  // document's own object, at depth 2 to an object or array directly inside it. A repeated "root"
  // keeps the last text.
  bool string(std::string& value) {
    if (depth_ == 1 && member_ == Member::Root) {
      root_ = std::move(value);
      have_root_ = true;
      return true;
    }
    if (depth_ == 2 && member_ == Member::Files) {
      // Looks at the stop token once per 4096 entries, when the low twelve bits of the count come
      // round to zero.
      if ((++added_ & 0xfff) == 0 && options_.stop.stop_requested()) return fail("lecture interrompue");
      if (!files_.add(key_, value)) return fail("fichier trop volumineux (plus de " + size_text(options_.map_budget) + " une fois décodé)");
      return true;
    }
    return scalar("texte");
  }

  bool start_object(std::size_t) { return open("objet"); }
  bool start_array(std::size_t) { return open("tableau"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // member_ changes at depth 1 alone, so it still names the enclosing member while deeper values
  // go by. In {"x": {"files": {"a": "b"}}} the inner "files" is met at depth 2 under Other and is
  // ignored.
  bool key(std::string& key) {
    if (depth_ == 1) member_ = key == "root" ? Member::Root : key == "files" ? Member::Files : Member::Other;
    else if (depth_ == 2 && member_ == Member::Files) key_ = std::move(key);
    return true;
  }

  // An error already stored is kept, as it names the cause more closely.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "texte JSON invalide (octet " + std::to_string(position) + ")";
    return false;
  }

  std::expected<BadgeFile, std::string> result() && {
    // The error is tested first: a parse cut short may have left "root" or "files" unread, and
    // reporting them as absent would mislead.
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!have_root_) return std::unexpected("membre « root » absent");
    if (!have_files_) return std::unexpected("membre « files » absent");
    auto files = std::move(files_).finish(options_.stop);
    if (!files) return std::unexpected("lecture interrompue");
    return BadgeFile{std::move(root_), std::move(*files)};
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
    // One value of another type refuses the whole document: {"files": {"a": null}} fails, naming
    // "a".
    if (depth_ == 2 && member_ == Member::Files) return not_text(kind);
    return true;
  }

  bool open(const char* kind) {
    // The French word serves both as error text and as type test: "objet" starts with 'o',
    // "tableau" does not.
    bool object = kind[0] == 'o';
    if (depth_ == 0 && !object) return fail("le document n'est pas un objet JSON");
    if (depth_ == 1 && member_ == Member::Root) return fail(std::string("« root » n'est pas un texte (") + kind + ")");
    if (depth_ == 1 && member_ == Member::Files) {
      if (!object) return fail(std::string("« files » n'est pas un objet (") + kind + ")");
      // A repeated "files" member replaces the earlier one, as a second key would.
      files_ = StatusMap::Builder(options_.map_budget);
      have_files_ = true;
    }
    if (depth_ == 2 && member_ == Member::Files) return not_text(kind);
    ++depth_;
    return true;
  }

  // Needs no check, since the parser closes just what open() accepted.
  bool close() {
    --depth_;
    return true;
  }

  bool not_text(const char* kind) {
    return fail("la valeur de « " + key_ + " » dans « files » n'est pas un texte (" + kind + ")");
  }

  // Containers now open: 0 outside the document, 1 in its object, 2 in "files" or in a container
  // of another member.
  int depth_ = 0;
  Member member_ = Member::Other;
  std::string key_;
  std::string root_;
  // Separate flags let an empty "root" text and an empty "files" object count as present.
  bool have_root_ = false;
  bool have_files_ = false;
  StatusMap::Builder files_;
  std::string error_;
  const DecodeOptions& options_;
  std::size_t added_ = 0;
};

// An open file read in chunks as the characters of the document: the file is never held whole.
class ChunkSource {
 public:
  ChunkSource(int fd, const DecodeOptions& options) : fd_(fd), options_(options) {}

  // Refills the buffer once it is used up, so it must be called before current(). A stop, a read
  // error or an oversized file also looks like the end of the text to the parser; error() tells
  // them apart.
  bool at_end() {
    if (position_ < length_) return false;
    if (done_) return true;
    if (options_.stop.stop_requested()) return finish("lecture interrompue");
    while (true) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      // A signal interrupted the read before it gave data: try again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return finish(tolvane::system_text(errno));
      }
      if (n == 0) return finish("");
      total_ += static_cast<std::size_t>(n);
      // The file grew while it was read: a writer that does not rename.
      if (total_ > options_.max_bytes) return finish(too_large_text(options_.max_bytes));
      position_ = 0;
      length_ = static_cast<std::size_t>(n);
      return false;
    }
  }
  // The reference points into the buffer, which the next refill overwrites.
  const char& current() const { return buffer_[position_]; }
  void advance() { ++position_; }
  const std::string& error() const { return error_; }

 private:
  bool finish(std::string error) {
    done_ = true;
    error_ = std::move(error);
    // With both at zero, later calls to at_end() go on to done_ and do not read again.
    position_ = length_ = 0;
    return true;
  }

  int fd_;
  const DecodeOptions& options_;
  char buffer_[64 * 1024];
  std::size_t position_ = 0, length_ = 0, total_ = 0;
  bool done_ = false;
  std::string error_;
};

// Copies share one source and its position, which suits a single pass by the parser.
struct ChunkIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ChunkSource* source = nullptr;  // none: the end

  const char& operator*() const { return source->current(); }
  ChunkIterator& operator++() {
    source->advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator before = *this;
    source->advance();
    return before;
  }
  // Tells just "ended" from "not ended", which is enough to compare with the end iterator. The
  // comparison itself may read the next chunk.
  bool operator==(const ChunkIterator& other) const { return ended() == other.ended(); }
  bool ended() const { return !source || source->at_end(); }
};

}  // namespace

std::expected<BadgeFile, std::string> decode_badge_file(std::string_view text, const DecodeOptions& options) {
  Reader reader(options);
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  return std::move(reader).result();
}

std::expected<BadgeFile, std::string> read_badge_file(int fd, const DecodeOptions& options) {
  // On the heap because the object contains its 64 KiB buffer; the iterators keep its bare
  // address.
  auto source = std::make_unique<ChunkSource>(fd, options);
  Reader reader(options);
  nlohmann::json::sax_parse(ChunkIterator{source.get()}, ChunkIterator{}, &reader);
  // A failed read cuts the text short, which the parser would report as invalid JSON; the real
  // cause goes first.
  if (!source->error().empty()) return std::unexpected(source->error());
  return std::move(reader).result();
}

std::string too_large_text(std::size_t bytes) { return "fichier trop volumineux (plus de " + size_text(bytes) + ")"; }

// "badges.json" and "badges-work.json" pass, "badges.json.tmp" does not.
bool is_badge_file_name(std::string_view name) {
  return name.starts_with("badges") && name.ends_with(".json");
}

}  // namespace tolvane::finder
