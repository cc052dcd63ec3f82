/*
 * The hand-off between the accept loop and the connection handler:
 * HandOffQueue (platform/handoff/hand_off_queue.hpp) over BlockingQueue
 * (platform/handoff/blocking_queue.hpp) over two ParkingSpots
 * (platform/handoff/parking_spot.hpp). model/check.sh runs it
 * exhaustively with spin; model/README.md says what it leaves out.
 *
 * Each step below is one atomic step of the code. The code makes every
 * access to count_, parked_ and the futex word sequentially consistent
 * (std::atomic's default order, atomic_ref's default order), so an
 * interleaving of these steps is all that can happen.
 *
 * Shared state
 *   count            BlockingQueue::count_
 *   q[], head        BlockingQueue::slots_, head_ (guarded by mu_)
 *   parked[s]        ParkingSpot::parked_ of spot s
 *   word[s]          ParkingSpot::epoch_, read and moved through Word()
 *   asleep[p]        the kernel's futex wait queue: s+1 while thread p
 *                    sleeps in FUTEX_WAIT on spot s's word
 *   spot ROOM        BlockingQueue::roomFreed_ (producers wait there)
 *   spot ITEM        BlockingQueue::itemAdded_ (consumers wait there)
 *
 * Steps (model inline or proctype  <-  code)
 *   TryPut           BlockingQueue::TryPut: the block under
 *                    "const std::lock_guard lock(mu_);" up to
 *                    "count_.store(count + 1);" is one atomic step. Only
 *                    count_ is read outside mu_, and it is written once in
 *                    the block, so nothing else can tell the block apart
 *                    from one step. Then "itemAdded_.Wake();".
 *   TryTake          BlockingQueue::TryTake: the same, up to
 *                    "count_.store(count - 1);", then "roomFreed_.Wake();".
 *   Serve (SERVE)    HandOffQueue::Put, the producer serving an item
 *                    itself: "if (choice_.Current() == ...kTogether &&
 *                    queue_.Empty())", then "serve_(item);". Whether
 *                    HandOffChoice says together is any choice, made anew
 *                    for every item (apart: the branch that hands it over,
 *                    taken with the queue empty); Empty() is one atomic
 *                    load of count_. Only one producer calls Put, so the
 *                    queue stays empty from that load until the item is
 *                    served, which touches no queue state.
 *   Put (Producer)   BlockingQueue::Put: "while (!TryPut(item)) {
 *                    roomFreed_.Wait([this] { return count_.load() <
 *                    capacity_; }, spin_.put); }". The producer is
 *                    Server::Start's accept loop, which calls
 *                    "queue->Put(conn)".
 *   Take (Consumer)  BlockingQueue::Take: "while (!TryTake(item)) {
 *                    itemAdded_.Wait([this] { return count_.load() > 0; },
 *                    spin_.take); }".
 *   Check            the Ready callables: "count_.load() < capacity_",
 *                    "count_.load() > 0" (one atomic load each).
 *   SpinPhase        ParkingSpot::Spin: any number of Checks, zero
 *                    included, each of which may end the wait. That covers
 *                    every budget, spin limit and adaptation: they touch
 *                    no shared state and decide only how many checks come
 *                    before Park.
 *   Wait             ParkingSpot::Wait(ready, spin): "if (Spin(...))
 *                    return; Park(ready);" (Slept only adapts the budget).
 *   Park             ParkingSpot::Park: "parked_.fetch_add(1);", then the
 *                    loop "const std::uint32_t seen = Word().load();",
 *                    "if (ready()) break;", the futex wait, and after the
 *                    loop "parked_.fetch_sub(1);".
 *   FutexWait        "::syscall(SYS_futex, &epoch_, FUTEX_WAIT_PRIVATE,
 *                    seen, ...)": the kernel compares the word with seen
 *                    and, if equal, sleeps, in one step (the futex
 *                    contract); returns at once if they differ (EAGAIN).
 *                    It may also return without a wake (EINTR): modelled
 *                    as a return instead of going to sleep, after which
 *                    the thread may be delayed arbitrarily, which covers a
 *                    return at any later time; a sleeping thread itself
 *                    leaves only when woken, so a lost wake-up is a thread
 *                    asleep for good.
 *   Wake             ParkingSpot::Wake: "if (parked_.load() != 0)
 *                    WakeAll();".
 *   WakeAll          ParkingSpot::WakeAll: "Word().fetch_add(1);", then
 *                    "::syscall(SYS_futex, &epoch_, FUTEX_WAKE_PRIVATE,
 *                    INT_MAX, ...)", which wakes every thread asleep on
 *                    the word at that moment (one step).
 *
 * Properties
 *   - Every taken item was put and not taken before; no item is put
 *     twice; the queue never holds more than its capacity (assertions in
 *     TryPut and TryTake).
 *   - Each producer's items leave it in the order it put them, whether a
 *     consumer takes them or the producer serves them (assertion in
 *     Leaves).
 *   - No lost wake-up and no deadlock. A consumer asleep in Take is at
 *     an end label (end_asleep), because the handler waits for ever once
 *     the producers are done; whether that sleep is legitimate is judged
 *     by Watchdog when nothing can move any more (spin's timeout): a
 *     consumer still waiting must be waiting on an empty queue with every
 *     producer finished, and items put = items taken + items left in the
 *     queue (assertions in Watchdog). A producer that never finishes is
 *     left outside an end state, which spin reports as an invalid end
 *     state.
 *
 * Configuration (spin -D...): NP producers, each putting K distinct items;
 * NC consumers; capacity CAP; SERVE 1 lets the producer serve items itself
 * (HandOffQueue; one producer only). What the server runs is NP=1 NC=1
 * CAP=1 SERVE=1; the others check BlockingQueue's own contract.
 *
 * Seeded faults (spin -DFAULT_...), each of which the check must reject:
 *   FAULT_NOTIFY_NEVER_WAKES   Wake reads parked_ but never calls WakeAll
 *   FAULT_PARKED_AFTER_CHECK   Park counts itself parked after its check
 *   FAULT_WORD_AFTER_CHECK     Park reads the futex word after its check
 *   FAULT_WAKE_KEEPS_WORD      WakeAll wakes without moving the word
 *   FAULT_NOTIFY_BEFORE_STORE  TryPut notifies before it stores count_
 *   FAULT_SERVE_PAST_QUEUED    the producer serves although an item is queued
 */

#ifndef NP
#define NP 1
#endif
#ifndef NC
#define NC 1
#endif
#ifndef CAP
#define CAP 1
#endif
#ifndef K
#define K 2
#endif
#ifndef SERVE
#define SERVE 0
#endif
#if SERVE && NP != 1
#error "HandOffQueue has one producer: SERVE needs NP=1"
#endif

#define NITEMS (NP * K)
#define MAXPROC 8

#define ROOM 0
#define ITEM 1

/* What a Check evaluates. */
#define CHECK_ROOM 0          /* count_.load() < capacity_ */
#define CHECK_ITEM 1          /* count_.load() > 0 */

bool mu;  /* BlockingQueue::mu_, held across steps only by FAULT_NOTIFY_BEFORE_STORE */
byte q[CAP];
byte head;
byte count;
bool put[NITEMS + 1];    /* item i was moved into the queue */
bool taken[NITEMS + 1];  /* item i was taken out */
byte nput;
byte ntaken;
byte lastOut[NP];  /* the last item of each producer that left it */

byte parked[2];
byte word[2];
byte asleep[MAXPROC];

byte producersDone;
byte consumersActive = NC;

inline WakeAll(s) {
#ifndef FAULT_WAKE_KEEPS_WORD
  word[s]++;
#endif
  d_step {
    w = 0;
    do
    :: w < MAXPROC ->
      if
      :: asleep[w] == s + 1 -> asleep[w] = 0
      :: else
      fi;
      w++
    :: else -> break
    od;
    w = 0
  }
}

inline Wake(s) {
  if
  :: parked[s] != 0 ->
#ifndef FAULT_NOTIFY_NEVER_WAKES
    WakeAll(s)
#else
    skip
#endif
  :: else
  fi
}

inline Check(kind) {
  if
  :: kind == CHECK_ROOM -> r = (count < CAP)
  :: kind == CHECK_ITEM -> r = (count > 0)
  fi
}

/* Leaves r true if a check came true (the wait is over), false if the
 * spin ran out and the thread goes on to Park. */
inline SpinPhase(kind) {
  do
  :: Check(kind);
    if
    :: r -> break
    :: else
    fi
  :: r = false;
    break
  od
}

inline FutexWait(s, seen) {
  atomic {
    if
    :: word[s] == seen -> asleep[_pid] = s + 1
    :: true  /* EINTR, or EAGAIN when the word moved */
    fi
  };
  if
  :: consumer ->
end_asleep:
    asleep[_pid] == 0
  :: else ->
    asleep[_pid] == 0
  fi
}

inline Park(s, kind) {
#ifndef FAULT_PARKED_AFTER_CHECK
  parked[s]++;
#endif
  do
  ::
#ifndef FAULT_WORD_AFTER_CHECK
    seen = word[s];
#endif
    Check(kind);
    if
    :: r -> break
    :: else
    fi;
#ifdef FAULT_WORD_AFTER_CHECK
    seen = word[s];
#endif
#ifdef FAULT_PARKED_AFTER_CHECK
    if
    :: !counted -> parked[s]++; counted = true
    :: else
    fi;
#endif
    FutexWait(s, seen)
  od;
  seen = 0;
#ifdef FAULT_PARKED_AFTER_CHECK
  if
  :: counted -> parked[s]--; counted = false
  :: else
  fi
#else
  parked[s]--
#endif
}

/* Item `item` leaves its producer's hands for good: taken, or served. */
inline Leaves(item) {
  assert(item > lastOut[(item - 1) / K]);
  lastOut[(item - 1) / K] = item
}

inline TryPut(item, ok) {
  atomic {
    !mu;
    if
    :: count == CAP -> ok = false
    :: else ->
      q[(head + count) % CAP] = item;
      assert(!put[item]);
      put[item] = true;
      nput++;
#ifndef FAULT_NOTIFY_BEFORE_STORE
      count++;
      assert(count <= CAP);
#else
      mu = true;
#endif
      ok = true
    fi
  };
  if
  :: ok ->
    Wake(ITEM)
#ifdef FAULT_NOTIFY_BEFORE_STORE
    ;
    atomic {  /* the store, still under mu_, now after the Wake */
      count++;
      assert(count <= CAP);
      mu = false
    }
#endif
  :: else
  fi
}

inline TryTake(item, ok) {
  atomic {
    !mu;
    if
    :: count == 0 -> ok = false
    :: else ->
      item = q[head];
      q[head] = 0;
      head = (head + 1) % CAP;
      count--;
      assert(item != 0 && put[item] && !taken[item]);
      Leaves(item);
      taken[item] = true;
      ntaken++;
      item = 0;  /* handed on: the handler logs and closes it */
      ok = true
    fi
  };
  if
  :: ok -> Wake(ROOM)
  :: else
  fi
}

proctype Producer(byte id) {
  bool consumer = false;
  byte i, item, seen, w;
  bool ok, r, counted;
  i = 0;
  do
  :: i < K ->
    item = id * K + i + 1;
#if SERVE
    /* HandOffQueue::Put: together, and the queue empty: serve it here */
    if
#ifndef FAULT_SERVE_PAST_QUEUED
    :: count == 0 ->
#else
    :: true ->
#endif
      atomic {
        assert(!put[item]);
        put[item] = true;
        nput++;
        Leaves(item);
        taken[item] = true;
        ntaken++
      };
      goto next
    :: true  /* apart, or an item queued: hand it over */
    fi;
#endif
    /* Put */
    do
    :: TryPut(item, ok);
      if
      :: ok -> break
      :: else
      fi;
      /* Wait(ready, spin) */
      SpinPhase(CHECK_ROOM);
      if
      :: r
      :: else -> Park(ROOM, CHECK_ROOM)
      fi
    od;
next:
    ok = false;
    r = false;
    i++
  :: else -> break
  od;
  producersDone++
}

proctype Consumer() {
  bool consumer = true;
  byte item, seen, w;
  bool ok, r, counted;
  do
  :: /* Take */
    do
    :: TryTake(item, ok);
      if
      :: ok -> break
      :: else
      fi;
      SpinPhase(CHECK_ITEM);
      if
      :: r
      :: else -> Park(ITEM, CHECK_ITEM)
      fi
    od;
    ok = false;
    r = false
  od;
  consumersActive--
}

proctype Watchdog() {
  byte j, n;
end_watch:
  timeout;
  d_step {
    /* a consumer still in Take must be waiting for nothing: for an
     * item in the queue (a lost wake-up of a consumer), or for a
     * producer that cannot move (a lost wake-up of a producer) */
    assert(consumersActive == 0 || count == 0);
    assert(consumersActive == 0 || producersDone == NP);
    assert(nput == ntaken + count);
    n = 0;
    j = 0;
    do
    :: j < count ->
      assert(put[q[(head + j) % CAP]] && !taken[q[(head + j) % CAP]]);
      j++
    :: else -> break
    od;
    j = 1;
    do
    :: j <= NITEMS ->
      if
      :: put[j] -> n++
      :: else
      fi;
      j++
    :: else -> break
    od;
    assert(n == nput)
  }
}

init {
  byte p;
  atomic {
    p = 0;
    do
    :: p < NP -> run Producer(p); p++
    :: else -> break
    od;
    p = 0;
    do
    :: p < NC -> run Consumer(); p++
    :: else -> break
    od;
    run Watchdog()
  }
}
