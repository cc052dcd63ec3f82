#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/handoff/hand_off_queue.hpp"
#include "platform/base/error.hpp"
#include "platform/base/mutex.hpp"
#include "platform/net/tcp_conn.hpp"
#include "platform/net/tcp_listener.hpp"

namespace connserver {

using ConnQueue = HandOffQueue<TcpConn>;

// The connection server: owns the listening endpoint on port 3000 and the
// running flag, runs the accept loop on the thread that calls Start, and
// hands every accepted connection to the attached queue.
//
// Calling order: NewServer, SetListener, then Start, which blocks until the
// server stops or fails; Stop from any other thread.
class Server {
 public:
  explicit Server(std::string addr) : Addr(std::move(addr)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Attaches the queue accepted connections are put into. Call it before
  // Start; the queue must outlive the server. Takes no lock and leaves the
  // listening endpoint alone.
  void SetListener(ConnQueue* ln) noexcept { ConnChan = ln; }

  // Sets what Start calls, once and on its own thread, as soon as the
  // endpoint is open and listening and before the first accept: the moment
  // a client's connection can first succeed. Not called when a Stop came
  // before the endpoint was stored; one that comes later may already be
  // under way when it runs. Call it before Start.
  void SetReadyHook(std::function<void()> hook) { readyHook = std::move(hook); }

  // Sets what Start calls, on its own thread, once opening the endpoint
  // has returned (whether or not it succeeded) and before the endpoint is
  // stored: a seam for tests that stop the server at that very point.
  void SetOpenedHook(std::function<void()> hook) { openedHook = std::move(hook); }

  // Makes Start serve on `socket`, a listening socket a service manager
  // handed over (InheritListener), instead of opening its own. The manager
  // keeps its copy: a Stop ends the server's use of it and leaves it
  // listening. Call it before Start.
  void SetInheritedSocket(UniqueFd socket) noexcept { inherited = std::move(socket); }

  // Opens the endpoint (every interface, port 3000) and runs the accept
  // loop until Stop, then returns no error. Returns the error at once when
  // the endpoint cannot be opened, and when accepting fails for a reason
  // other than a stop or a passing shortage of descriptors or memory (which
  // are waited out, backing off from 5 ms to 1 s). A Stop that came first
  // wins: one before Start makes it return no error without opening the
  // port; one while the port is being opened, no error and nothing served,
  // also when opening failed. Every connection accepted is handed over,
  // a stop or not: the hand-off waits for room as long as it takes.
  Error Start() EXCLUDES(mu);

  // Clears Running and closes the endpoint, if one is stored, returning
  // what closing returned. The server's own port closes at once, and
  // clients still in its backlog are reset; a socket handed over by the
  // service manager stays open and listening, its backlog kept for the
  // next start. Ends Start's accept and back-off; a hand-off under way
  // finishes first.
  Error Stop() EXCLUDES(mu);

  // How many connections Start has handed to ConnChan. Read it on the
  // thread that runs Start, once Start has returned.
  std::uint64_t HandedOver() const noexcept { return handedOver; }

  // Waits until Stop has been called (returns at once if it has). For a
  // caller that knows a Stop is coming, such as a shutdown signal that
  // came before Start: with it, Start then returns without opening the
  // port.
  void AwaitStop() EXCLUDES(mu);

  // The address text given to NewServer; read by the entry only.
  const std::string Addr;
  // True from the moment Start stored its endpoint until Stop or the end
  // of the accept loop.
  bool Running GUARDED_BY(mu) = false;
  // Written once by SetListener before Start and only read afterwards, so
  // the accept loop reads it without mu.
  ConnQueue* ConnChan = nullptr;

 private:
  // Running, read under mu.
  bool isRunning() EXCLUDES(mu);

  // Waits `delay` or until a stop, whichever comes first; true on a stop.
  bool waitOrStop(std::chrono::milliseconds delay) EXCLUDES(mu);

  // Written once by SetReadyHook and SetOpenedHook before Start and only
  // read by Start afterwards, like ConnChan, so read without mu.
  std::function<void()> readyHook;
  std::function<void()> openedHook;
  // Written and read only on the thread that runs Start.
  std::uint64_t handedOver = 0;
  // Likewise written once before Start, and taken by Start alone.
  UniqueFd inherited;

  // The open endpoint. Stored by Start and cleared at the end of the accept
  // loop; closed (not cleared) by Stop. Guarded by mu. Start's accepts use
  // the object through a pointer kept from opening it, without mu: it
  // stays alive until Start itself clears this field.
  std::unique_ptr<TcpListener> listener GUARDED_BY(mu);
  // Requested by Stop, under mu, together with clearing Running; it wakes
  // the back-off and AwaitStop, and it stays requested, so a Start after
  // a Stop does not serve.
  std::stop_source stopping;
  // Guards Running and listener. Never held while Start waits.
  Mutex mu;
};

// Creates a server for the address text `addr`: not running, no queue, no
// endpoint. The caller owns it.
std::unique_ptr<Server> NewServer(std::string addr);

}  // namespace connserver
