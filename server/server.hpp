#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/mutex.hpp"
#include "platform/handoff/hand_off_queue.hpp"
#include "platform/net/tcp_conn.hpp"
#include "platform/net/tcp_listener.hpp"
#include "platform/base/doorbell.hpp"

namespace connserver {

using ConnQueue = HandOffQueue<TcpConn>;

// The connection server: owns the listening endpoint on port 3000, runs the
// accept loop on the thread that calls Start and hands every accepted
// connection to the attached queue. The setters are for before Start;
// Stop may come from any other thread, at any time.
class Server {
 public:
  explicit Server(std::string addr) : Addr(std::move(addr)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The queue accepted connections go to; it must outlive the server.
  // Without one, each connection is closed as it is accepted.
  void SetListener(ConnQueue* ln) noexcept { ConnChan = ln; }

  // Called by Start on its thread once the endpoint listens, before the
  // first accept; not when a Stop came before the endpoint was stored.
  void SetReadyHook(std::function<void()> hook) { readyHook = std::move(hook); }

  // Called by Start on its thread once opening the endpoint has returned,
  // failed or not, before it is stored: a seam for tests.
  void SetOpenedHook(std::function<void()> hook) { openedHook = std::move(hook); }

  // Serve on `socket`, a listening socket handed over by a service manager,
  // instead of opening one. A Stop leaves it open and listening.
  void SetInheritedSocket(UniqueFd socket) noexcept { inherited = std::move(socket); }

  // Opens the endpoint (every interface, port 3000) and accepts until Stop,
  // then returns no error. Returns an error when opening fails, or
  // accepting fails other than by a stop or a passing shortage of
  // descriptors or memory (waited out, backing off from 5 ms to 1 s, the
  // back-off starting again after each accept). A Stop before the endpoint
  // is stored wins: no error, nothing served, the port not opened when it
  // came before Start. Each accepted connection is handed over, waiting
  // for room as long as it takes.
  Error Start() EXCLUDES(mu);

  // Clears Running and closes the endpoint, if stored: its port closes at
  // once (one handed over stays listening). Returns what closing returned.
  // Ends Start's accept and back-off; a hand-off under way finishes first.
  // Never waits but for mu, which nothing holds across a wait.
  Error Stop() EXCLUDES(mu);

  // How many connections Start handed to ConnChan; on Start's thread, once
  // Start has returned.
  std::uint64_t HandedOver() const noexcept { return handedOver; }

  // Waits until Stop has been called (returns at once if it has).
  void AwaitStop() noexcept;

  const std::string Addr;  // the address text given to NewServer
  // From when Start stored its endpoint until Stop or the loop's end.
  bool Running GUARDED_BY(mu) = false;
  // Written by SetListener before Start, read by Start without mu.
  ConnQueue* ConnChan = nullptr;

 private:
  bool isRunning() EXCLUDES(mu);
  // Waits `delay` or until a stop; true on a stop.
  bool waitOrStop(std::chrono::milliseconds delay) noexcept;

  // Written before Start, read by Start alone, without mu.
  std::function<void()> readyHook;
  std::function<void()> openedHook;
  UniqueFd inherited;
  std::uint64_t handedOver = 0;  // Start's thread alone

  // Stored by Start and cleared at the end of its loop; closed (not
  // cleared) by Stop. Start accepts through a pointer kept from opening,
  // without mu: the object lives until Start itself clears this.
  std::unique_ptr<TcpListener> listener GUARDED_BY(mu);
  // Set by Stop under mu, never cleared; read without mu by the waits.
  std::atomic<bool> stopping{false};
  Doorbell stopped;  // rung by Stop after setting `stopping`
  Mutex mu;  // guards Running and listener; never held across a wait
};

// A server for the address text `addr`: not running, no queue, no endpoint.
std::unique_ptr<Server> NewServer(std::string addr);

}  // namespace connserver
