/*
 * Lets a start either pass its command line to a program that already listens or become that
 * program. `claim` finds the private folder, takes the lock file, then tries the socket: an answer
 * ends the attempt, no listener yields an object that still holds the lock. `listen` must follow
 * once the application exists; it opens the socket, and only then frees the lock, so that a
 * waiting start finds a listener. From there each connection is checked for its user, read up to a
 * newline, answered and passed to the callback.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
// Both sides use this text: the listener writes it, and `hand_over` accepts an answer only when it
// equals these three bytes.
constexpr const char* kAccepted = "ok\n";
// A message is a command line: anything larger is not one of ours.
constexpr qsizetype kMaxMessage = 1 << 20;
// Limits each wait for a piece of the answer, not the whole exchange.
constexpr int kAnswerWaitMs = 10'000;

// A folder of ours that nobody else may open: made when missing, its mode narrowed when it is
// ours but wider; refused when it is a link, not a folder, or someone else's.
Result<fs::path> private_folder(const fs::path& path) {
  // An existing folder is no failure here: the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno("dossier " + path.string());
  struct stat st {};
  // `lstat` looks at a link itself rather than its target, so a link fails the folder test below.
  if (::lstat(path.c_str(), &st) != 0) return fail_errno("dossier " + path.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail("dossier d'un autre utilisateur : " + path.string());
  // For example 0755 & 077 leaves 055, so the mode is narrowed to 0700; a folder already at 0700
  // is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail_errno("dossier " + path.string());
  return path;
}

// A runtime folder the user alone owns and opens, as the session sets it up.
bool usable_runtime_dir(const char* value) {
  // The path must be absolute: a relative one would depend on the folder each start was made from,
  // and two starts could miss each other.
  if (!value || !*value || value[0] != '/') return false;
  struct stat st {};
  // Unlike `private_folder`, this only judges and changes nothing: a mode of 0750 is refused, not
  // narrowed.
  return ::stat(value, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<void> read_args(json::Reader& r, LaunchArgs& launch) {
  TRY_ASSIGN(launch.args, r.string_list());
  return {};
}

Result<void> read_cwd(json::Reader& r, LaunchArgs& launch) {
  TRY_ASSIGN(std::string cwd, r.string());
  launch.cwd = cwd;
  return {};
}

// The keys must match those that `launch_message` writes; a message that lacks either one is
// refused.
constexpr json::Field<LaunchArgs> kLaunchFields[] = {
    {"args", json::Presence::Required, read_args},
    {"cwd", json::Presence::Required, read_cwd},
};

// The kernel gives the identity of the connected process, so the peer cannot state another one;
// when it cannot be read, the answer is no.
bool peer_is_this_user(qintptr fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Sends the message to a running program and waits for its answer: nothing when no program
// listens there.
std::optional<bool> hand_over(const fs::path& socket_path, const std::string& message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `sun_path` has 108 bytes on Linux and the copy below includes the final zero, so the longest
  // path accepted has 107.
  if (socket_path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // An empty result means no connection was made, which lets `claim` go on as the first; from
    // here on the result is true or false.
    return std::nullopt;
  }
  bool sent = write_all(fd, message).has_value();
  std::string answer;
  // A stream may deliver the answer in pieces, such as "o" then "k\n", so they are gathered until
  // three bytes are there; a timeout, an error or a closed connection ends the wait.
  while (sent && answer.size() < std::strlen(kAccepted)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerWaitMs) <= 0) break;
    char buffer[16];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sent && answer == kAccepted;
}

}  // namespace

Result<fs::path> instance_dir() {
  // A variable set to an empty text counts as not set and leads to the temporary folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    if (!usable_runtime_dir(runtime)) {
      return fail(std::string("dossier d'exécution inutilisable (il doit être à vous seul) : ") + runtime);
    }
    return private_folder(fs::path(runtime) / "tolvane");
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The user's number keeps the users of a shared temporary folder apart: user 1000 gets
  // "tolvane-1000".
  return private_folder(temp / ("tolvane-" + std::to_string(::getuid())));
}

std::string launch_message(const LaunchArgs& launch) {
  json::Ordered args = json::Ordered::array();
  for (const auto& a : launch.args) args.push_back(json::text(a));
  json::Ordered doc = json::Ordered::object();
  doc["args"] = std::move(args);
  doc["cwd"] = json::text(launch.cwd.string());
  // The newline ends the message for the reader. JSON escapes line breaks inside strings, so an
  // argument that holds one does not cut the message short.
  return json::dump_compact(doc) + "\n";
}

std::optional<LaunchArgs> read_launch_message(std::string_view text) {
  auto launch = json::read_document<LaunchArgs>(
      text, [](json::Reader& r) { return json::read_object<LaunchArgs>(r, kLaunchFields, "struct Launch"); });
  if (!launch) return std::nullopt;
  return std::move(*launch);
}

std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>> SingleInstance::claim(const LaunchArgs& launch,
                                                                                          std::string* why) {
  auto unavailable = [&](std::string text) -> std::pair<Outcome, std::unique_ptr<SingleInstance>> {
    if (why) *why = std::move(text);
    return {Outcome::Unavailable, nullptr};
  };
  auto dir = instance_dir();
  if (!dir) return unavailable(dir.error().render_full());
  fs::path lock_path = *dir / kLockName;
  // Closed on exec, so that a child program does not inherit the descriptor and keep the lock; a
  // link in place of the file is refused.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unavailable("verrou " + lock_path.string() + " : " + Error::system(errno).root_text());
  // Another start holds the lock from its check until it listens, a second or two; one that
  // holds it much longer is stuck, and this start does not run beside it.
  for (int waited = 0;; waited += 100) {
    // Tried without blocking every 100 ms so that the wait has an end: with 60,000 ms the last try
    // comes after 600 pauses. An interrupted call is tried again like a held lock.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    int error = errno;
    if ((error != EWOULDBLOCK && error != EINTR) || waited >= kLockWaitMs) {
      ::close(lock_fd);
      return unavailable(error == EWOULDBLOCK
                             ? "verrou " + lock_path.string() + " tenu par un autre démarrage depuis " +
                                   std::to_string(kLockWaitMs / 1000) + " s"
                             : "verrou " + lock_path.string() + " : " + Error::system(error).root_text());
    }
    ::poll(nullptr, 0, 100);
  }
  // Asked with the lock held, so silence cannot come from another start that is about to listen.
  if (auto handed = hand_over(*dir / kSocketName, launch_message(launch))) {
    ::close(lock_fd);
    return {*handed ? Outcome::HandedOver : Outcome::Failed, nullptr};
  }
  // The lock is not released here: the new object owns the descriptor until `listen` or its
  // destructor closes it.
  return {Outcome::First, std::unique_ptr<SingleInstance>(new SingleInstance(*dir, lock_fd))};
}

SingleInstance::~SingleInstance() { release_lock(); }

void SingleInstance::release_lock() {
  // Closing the descriptor drops the lock; the -1 below makes a second call, from the destructor
  // after `listen`, do nothing.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

Result<void> SingleInstance::listen(std::function<void(LaunchArgs)> on_launch) {
  QString path = QString::fromStdString((dir_ / kSocketName).string());
  // The application owns the server, so it must exist by now, and the server outlives this object.
  server_ = new QLocalServer(QCoreApplication::instance());
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Nobody answered on it while we held the lock: what is there was left by a program that ended.
  QLocalServer::removeServer(path);
  bool listening = server_->listen(path);
  // Released whether listening worked or not, and after the attempt: earlier, another start could
  // find no listener and become first too.
  release_lock();
  if (!listening) return fail("écoute sur " + path.toStdString() + " : " + server_->errorString().toStdString());
  QObject::connect(server_, &QLocalServer::newConnection, server_, [server = server_, on_launch] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      // Connected before the user check, so that a refused connection, which `abort` closes, is
      // deleted as well.
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peer_is_this_user(socket->socketDescriptor())) {
        socket->abort();
        continue;
      }
      // Shared by the calls of the handler below, since one message may arrive over several reads.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, on_launch] {
        buffer->append(socket->readAll());
        qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
          // Up to 1,048,576 bytes may wait for their newline; one byte more ends the connection.
          if (buffer->size() > kMaxMessage) socket->abort();
          return;
        }
        // Read before the buffer is cleared, because the view points into its bytes; the newline
        // is left out.
        auto launch = read_launch_message(std::string_view(buffer->constData(), static_cast<std::size_t>(end)));
        buffer->clear();
        if (!launch) {
          socket->abort();
          return;
        }
        socket->write(kAccepted);
        socket->flush();
        // Bytes not yet written still go out before the connection closes. The answer precedes the
        // callback, so the other start does not wait for the work it sets off.
        socket->disconnectFromServer();
        on_launch(std::move(*launch));
      });
    }
  });
  return {};
}

}  // namespace tolvane::desktop
