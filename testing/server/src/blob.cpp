/*
 * Stores file contents and takes in request bodies for the test server. As a body arrives, the
 * reader hashes each piece, counts it, then appends it to a string, writes it to a file or drops
 * it, as the mode says. A finished body becomes a Blob through to_blob(), which hands over the
 * string or the file. One owner at a time is responsible for the file: first the body value, later
 * the Blob, and that owner's destructor unlinks it.
 */
#include "blob.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace tolvane::testing::detail {

Blob::~Blob() {
  if (!file.empty()) ::unlink(file.c_str());
}

bool Blob::read(std::uint64_t offset, std::size_t len, std::string& out) const {
  // Reading exactly at the end succeeds with an empty result; only an offset past the end is a
  // failure.
  if (offset >= size) {
    out.clear();
    return offset == size;
  }
  // Cuts the range at the end of the content: with size 10, offset 8 and len 5, 2 bytes are read.
  // The subtraction cannot wrap, since offset is below size here.
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
  if (file.empty()) {
    out.assign(memory, static_cast<std::size_t>(offset), len);
    return true;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // End of file before len bytes means the file is shorter than size; the loop stops and the
    // call returns false.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return got == len;
}

std::optional<std::string> Blob::read_all() const {
  std::string out;
  if (!read(0, static_cast<std::size_t>(size), out)) return std::nullopt;
  return out;
}

BlobPtr make_memory_blob(std::string content) {
  auto b = std::make_shared<Blob>();
  b->size = content.size();
  b->hash = blake3_hex(content);
  b->memory = std::move(content);
  return b;
}

SinkBody::value_type::value_type(value_type&& o) noexcept
    : mode(o.mode), file(std::move(o.file)), data(std::move(o.data)), size(o.size),
      hasher(std::move(o.hasher)), fd(o.fd), failed(o.failed) {
  // A source that kept the descriptor or path would close or unlink, in its destructor, the file
  // that now belongs to this object.
  o.fd = -1;
  o.file.clear();
}

SinkBody::value_type& SinkBody::value_type::operator=(value_type&& o) noexcept {
  if (this != &o) {
    // The file held so far has to go before its descriptor and path are overwritten.
    discard_file();
    mode = o.mode;
    file = std::move(o.file);
    data = std::move(o.data);
    size = o.size;
    hasher = std::move(o.hasher);
    fd = o.fd;
    failed = o.failed;
    o.fd = -1;
    o.file.clear();
  }
  return *this;
}

SinkBody::value_type::~value_type() { discard_file(); }

void SinkBody::value_type::discard_file() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (!file.empty() && mode == Mode::File) ::unlink(file.c_str());
  file.clear();
}

BlobPtr SinkBody::value_type::to_blob() {
  auto b = std::make_shared<Blob>();
  b->size = size;
  b->hash = hasher->hex();
  if (mode == Mode::File) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    // From here the Blob's destructor removes the file, so the path is cleared on this side.
    b->file = std::move(file);
    file.clear();
    if (b->file.empty()) b->memory.clear();  // an empty body never opened its file
  } else {
    b->memory = std::move(data);
  }
  return b;
}

void SinkBody::reader::init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
  // The parser calls this as soon as the header is complete, before the server has chosen where
  // the body goes: the file is opened at the first byte instead.
  ec = {};
}

void SinkBody::reader::write(const char* data, std::size_t len, boost::beast::error_code& ec) {
  body_.hasher->update(data, len);
  body_.size += len;
  switch (body_.mode) {
    case Mode::Memory:
      body_.data.append(data, len);
      break;
    case Mode::Discard:
      break;
    case Mode::File: {
      if (body_.fd < 0) {
        // O_EXCL makes the open fail if the path already exists, so two bodies never share a file.
        body_.fd = ::open(body_.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (body_.fd < 0) {
          body_.failed = true;
          ec = boost::beast::http::error::body_limit;
          return;
        }
      }
      std::size_t done = 0;
      while (done < len) {
        ssize_t w = ::write(body_.fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          body_.failed = true;
          ec = boost::beast::http::error::body_limit;
          return;
        }
        done += static_cast<std::size_t>(w);
      }
      break;
    }
  }
}

// Nothing to flush here: an open descriptor stays open until to_blob() or discard_file() closes
// it.
void SinkBody::reader::finish(boost::beast::error_code& ec) { ec = {}; }

}  // namespace tolvane::testing::detail
