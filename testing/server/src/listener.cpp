// Start and stop: the data folder, the TLS context, the listening socket, one I/O context per
// worker thread, and the accept loop that hands each connection to one of them.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>

#include "server_impl.hpp"
#include "tls_cert.hpp"

namespace tolvane::testing {

Outcome<void> TestServer::Impl::start() {
  if (running) return std::unexpected("le serveur tourne déjà");
  std::error_code fs_ec;
  if (options.data_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-server-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl's own buffer, so the real folder name can be read from
    // tmpl only after the call.
    if (!::mkdtemp(tmpl.data())) return std::unexpected("dossier temporaire impossible à créer");
    data_dir = tmpl;
    own_data_dir = true;
  } else {
    data_dir = options.data_dir;
    std::filesystem::create_directories(data_dir, fs_ec);
  }
  // This call creates missing parents as well and overwrites fs_ec, so the single check below also
  // covers a data folder that could not be created above.
  std::filesystem::create_directories(data_dir / "blobs", fs_ec);
  if (fs_ec) return std::unexpected("dossier de données impossible à créer : " + fs_ec.message());

  iocs.clear();
  // The hint 1 tells Asio that a single thread runs each context, which holds because start()
  // gives every context exactly one thread.
  for (int i = 0; i < options.threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  if (options.tls) {
    auto cert = detail::make_self_signed_certificate();
    if (!cert) return std::unexpected("certificat TLS impossible à créer");
    cert_pem = cert->certificate_pem;
    cert_file = data_dir / "cert.pem";
    std::ofstream(cert_file) << cert_pem;
    ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ssl->use_certificate_chain(asio::buffer(cert->certificate_pem), ec);
    if (!ec) ssl->use_private_key(asio::buffer(cert->private_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("certificat TLS refusé : " + ec.message());
  }

  beast::error_code ec;
  acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*iocs.front()));
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor->open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the message below reports the first failure. The
  // address reuse option has to be set before bind to have an effect.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.reset();
    iocs.clear();
    return std::unexpected("écoute impossible sur 127.0.0.1:" + std::to_string(options.port) + " : " + ec.message());
  }
  // With options.port at 0 the system picks a free port at bind, so the real number is read back
  // from the socket.
  port = acceptor->local_endpoint().port();
  stopping = false;
  running = true;
  // Nothing runs yet: the coroutine waits in the first context until a thread calls run() on it.
  // stopping must already be false by then, or the accept loop would end at once.
  asio::co_spawn(acceptor->get_executor(), accept_loop(), asio::detached);
  for (auto& c : iocs) {
    // The guard is taken before the thread starts, because run() returns as soon as its context
    // has no work, and the contexts after the first have none until a connection is handed to
    // them.
    keep_running.push_back(asio::make_work_guard(*c));
    threads.emplace_back([c = c.get()] { c->run(); });
  }
  return {};
}

void TestServer::Impl::stop() {
  // The exchange lets a single caller do the teardown; a second call, or one made before start(),
  // returns here.
  if (!running.exchange(false)) return;
  stopping = true;
  // The acceptor belongs to its strand, where accept_loop waits on it, so it is closed there. The
  // pending accept then completes with an error and the loop ends.
  asio::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    acceptor->close(ec);
  });
  {
    std::lock_guard lock(ws_mu);
    for (auto& [id, s] : sockets) s->close();
  }
  {
    std::unique_lock lock(conn_mu);
    // The close is posted because a connection's socket and timer pointers are used on its own
    // strand. The lambda holds the shared pointer, so the state outlives its removal from conns.
    // The wait releases conn_mu, which the completion handler in accept_loop needs to erase its
    // entry and signal conn_cv.
    for (auto& [id, st] : conns) asio::post(st->exec, [st] { st->close(); });
    // Connections end on their own once their sockets are closed; a short wait lets them.
    conn_cv.wait_for(lock, std::chrono::seconds(5), [this] { return conns.empty(); });
  }
  // The work guards would keep run() going for ever, so the contexts are stopped before the joins.
  // After the joins no worker can touch what is cleared below, and the guards go before the
  // contexts they refer to.
  for (auto& c : iocs) c->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  keep_running.clear();
  acceptor.reset();
  // Before the contexts go: a connection's state holds its strand and a WebSocket its stream, and
  // both live in their context. (Connections still open after the wait above are left here.)
  {
    std::lock_guard lock(conn_mu);
    conns.clear();
  }
  {
    std::lock_guard lock(ws_mu);
    sockets.clear();
  }
  ws_cv.notify_all();
  iocs.clear();  // destroys whatever coroutine was still suspended
}

asio::awaitable<void> TestServer::Impl::accept_loop() {
  while (!stopping) {
    // The new socket is bound to a fresh strand on the next context in turn: with three contexts,
    // connections go to 0, 1, 2, then 0 again. The acceptor itself stays on the first one.
    auto r2_ = co_await acceptor->async_accept(asio::make_strand(*iocs[next_ioc++ % iocs.size()]), tok);
    auto ec = std::get<0>(r2_);
    auto socket = std::move(std::get<1>(r2_));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      continue;
    }
    beast::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto st = std::make_shared<ConnState>();
    st->exec = socket.get_executor();
    std::uint64_t id;
    {
      // The state is registered before the coroutine is spawned, so that stop() can find the
      // connection and done has an entry to erase however soon the connection ends.
      std::lock_guard lock(conn_mu);
      id = next_conn++;
      conns.emplace(id, st);
    }
    // Runs when the connection's coroutine finishes, normally or by an exception. An exception is
    // printed and goes no further, so it ends this connection and not the worker thread.
    auto done = [this, id](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "tolvane-test-server: connexion terminée par une exception : %s\n", x.what());
        }
      }
      std::lock_guard lock(conn_mu);
      conns.erase(id);
      conn_cv.notify_all();
    };
    auto exec = socket.get_executor();
    if (ssl) {
      asio::co_spawn(exec, serve_tls(std::make_shared<tcp::socket>(std::move(socket)), st), done);
    } else {
      asio::co_spawn(exec, serve(std::make_shared<beast::tcp_stream>(std::move(socket)), st), done);
    }
  }
}

asio::awaitable<void> TestServer::Impl::serve_tls(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ConnState> st) {
  auto sp = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(*socket)), *ssl);
  // Lets ConnState::close() break off a handshake in progress. A close that came earlier found no
  // socket and could only set the flag, hence the test that follows. The pointer is cleared after
  // the handshake so that it cannot outlive the stream when this coroutine returns.
  st->socket = &beast::get_lowest_layer(*sp).socket();
  if (st->closed) co_return;
  auto r = co_await sp->async_handshake(asio::ssl::stream_base::server, tok);
  st->socket = nullptr;
  if (std::get<0>(r)) co_return;
  co_await serve(sp, st);
}

}  // namespace tolvane::testing
