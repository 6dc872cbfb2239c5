#pragma once
// Helpers for the engine's tests: files with chosen contents and times, and running a piece of
// code without root's right to read everything (so that unreadable folders can be tested).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::testing_support {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the modification time of a file (no link following), in seconds and nanoseconds.
inline void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec = 0) {
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1].tv_sec = sec;
  times[1].tv_nsec = nsec;
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Runs `fn` as an ordinary user and returns the text it produced. Under root (which reads any
// folder whatever its mode) it runs in a child process that gave up root for the user "nobody";
// the child's text comes back through a pipe. Otherwise it runs here.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) out = "setuid failed";
    else out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A synchronised folder "root" in a fresh temporary folder, opened as a pass opens it.
struct RootFolderTest : ::testing::Test {
  TempDir tmp;
  std::filesystem::path root_path = tmp.path() / "root";

  RootFolderTest() { std::filesystem::create_directories(root_path); }
  engine::SafeDir root() {
    auto r = engine::SafeDir::open(root_path);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

}  // namespace tolvane::testing_support
