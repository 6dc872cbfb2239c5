#pragma once
// File contents of the test server. A Blob never changes once stored: a new version of a file is
// a new Blob, so a download in progress keeps reading the version it started with. Small
// contents stay in memory; large ones live in a file of the server's data folder, removed when
// the last reference goes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "tolvane/blake3.hpp"

namespace tolvane::testing::detail {

struct Blob {
  std::uint64_t size = 0;
  std::string hash;    // lower-case BLAKE3 hex
  std::string memory;  // the content when small
  std::filesystem::path file;  // the content when large (empty path otherwise)

  Blob() = default;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();

  // Reads [offset, offset+len) of the content into out (resized); false on a read failure.
  bool read(std::uint64_t offset, std::size_t len, std::string& out) const;
  std::optional<std::string> read_all() const;
};
using BlobPtr = std::shared_ptr<const Blob>;

BlobPtr make_memory_blob(std::string content);

// Beast body type that receives a request body as it arrives: hashed on the way, kept in memory
// up to a limit, or written to a fresh file, or thrown away.
struct SinkBody {
  enum class Mode { Memory, File, Discard };
  struct value_type {
    Mode mode = Mode::Memory;
    std::filesystem::path file;  // File mode: where to write (created exclusively)
    std::string data;            // Memory mode: the body
    std::uint64_t size = 0;
    std::unique_ptr<Blake3> hasher = std::make_unique<Blake3>();
    int fd = -1;
    bool failed = false;  // a write failed

    value_type() = default;
    value_type(value_type&&) noexcept;
    value_type& operator=(value_type&&) noexcept;
    ~value_type();
    // Turns the received body into a Blob (the file moves into the Blob). Only after a complete
    // read whose size matched what was announced.
    BlobPtr to_blob();
    std::string hash() const { return hasher->hex(); }
    void discard_file();
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        write(static_cast<const char*>(b.data()), b.size(), ec);
        if (ec) return n;
        n += b.size();
      }
      return n;
    }
    void finish(boost::beast::error_code& ec);

   private:
    void write(const char* data, std::size_t len, boost::beast::error_code& ec);
    value_type& body_;
  };
};

}  // namespace tolvane::testing::detail
