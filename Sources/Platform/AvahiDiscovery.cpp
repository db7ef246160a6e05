/*
 * Finds DNS-SD services through the Avahi daemon and tests whether a found one can be reached over
 * TCP. One Context owns the poll thread and the client, replaces a failed client, and tells its
 * registered users when the client runs or is lost. Browsers and connections create their lookups
 * on that client and have to free them in clientLost, before the client itself is freed. Handlers
 * are called from the poll thread: start and cancel only set a timer, whose callback does the
 * reporting. Calls from other threads take the poll lock through Context::Lock.
 */
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "Platform/ServiceDiscovery.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov {
namespace {

// While the daemon or the bus is missing, how often a new client is tried.
constexpr unsigned clientRetryMs = 5000;
// How long a service whose resolving failed waits before it is tried again.
constexpr unsigned resolveRetryMs = 10000;

DiscoveryError avahiError(int code) {
  return {DiscoveryError::Domain::dnssd, code, avahi_strerror(code)};
}

DiscoveryError posixError(int code) {
  return {DiscoveryError::Domain::posix, code, std::strerror(code)};
}

std::string interfaceName(int index) {
  char name[IF_NAMESIZE] = {};
  // An index of 0 or below, or an interface that no longer exists, falls through to the number as
  // text, such as "7".
  if (index > 0 && ::if_indextoname(static_cast<unsigned>(index), name)) return name;
  return std::to_string(index);
}

TxtRecord txtRecord(AvahiStringList* list) {
  TxtRecord record;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
    // A key without a value becomes an empty string, the same as a key with an empty value. The
    // size is passed on because a TXT value may hold NUL bytes.
    record.emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return record;
}

// Avahi timers take a point in time rather than a span, so this is the current time plus `ms`; the
// last argument asks for no random delay.
timeval after(unsigned ms) {
  timeval tv{};
  avahi_elapse_time(&tv, ms, 0);
  return tv;
}

// Something that holds objects of the current client and must let go of
// them before the client goes, or may make new ones once it runs.
class ClientUser {
 public:
  virtual ~ClientUser() = default;
  virtual void clientRunning() = 0;
  virtual void clientLost(const DiscoveryError& why) = 0;
};

// The poll thread and the one client that every browser and connection of
// one discovery share. Every member is touched only on the poll thread or
// under the poll lock.
class Context {
 public:
  Context() : poll_(avahi_threaded_poll_new()) {
    // Without a poll, api_ stays null, and the start methods of browsers and connections then
    // return without doing anything.
    if (!poll_) return;
    api_ = avahi_threaded_poll_get(poll_);
    // The client is made on the poll thread, so that every callback, the
    // client's first included, comes from there.
    connectTimer_ = api_->timeout_new(api_, nullptr, &Context::onConnectTimer, this);
    kickConnect(0);
    avahi_threaded_poll_start(poll_);
  }
  ~Context() {
    if (!poll_) return;
    // Stopping waits for the poll thread to end, so the client can be freed afterwards without the
    // lock. For the same reason this must not run on the poll thread itself. The connect timer is
    // freed together with the poll.
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Holds the poll lock unless the caller is the poll thread, which holds
  // it already while it runs a callback.
  class Lock {
   public:
    // The poll lock is not recursive, so a handler that calls start or cancel, or destroys an
    // object, from inside a callback must not take it again. poll_ stays null in that case, and
    // the destructor then unlocks nothing.
    explicit Lock(Context& context)
        : poll_(context.poll_ && std::this_thread::get_id() != context.pollThread_.load()
                    ? context.poll_
                    : nullptr) {
      if (poll_) avahi_threaded_poll_lock(poll_);
    }
    ~Lock() {
      if (poll_) avahi_threaded_poll_unlock(poll_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  const AvahiPoll* api() const { return api_; }
  // Hides a client that exists but has not reached the daemon, so that no lookup is created on it.
  AvahiClient* client() const { return running_ ? client_ : nullptr; }
  // Why there is no running client.
  DiscoveryError unavailable() const { return unavailable_; }
  // The error of the client's last failed call.
  DiscoveryError lastError() const {
    return client_ ? avahiError(avahi_client_errno(client_)) : unavailable_;
  }

  // The caller holds the Lock, since the poll thread walks this set.
  void add(ClientUser* user) { users_.insert(user); }
  void remove(ClientUser* user) { users_.erase(user); }

 private:
  static void onConnectTimer(AvahiTimeout*, void* data) {
    auto* self = static_cast<Context*>(data);
    // Recorded before connect, because connect can already lead to user callbacks that build a
    // Lock and compare thread ids.
    self->pollThread_ = std::this_thread::get_id();
    self->connect();
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<Context*>(data);
    self->client_ = client;  // also while avahi_client_new has not returned yet
    switch (state) {
      // In all three states the daemon can be reached. Registering and collision concern the
      // daemon's own host records, not lookups, so a move between these states does not start the
      // users again.
      case AVAHI_CLIENT_S_RUNNING:
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        if (self->running_) return;
        self->running_ = true;
        // Walks a copy, because a user called here may lead to add or remove, which would disturb
        // a loop over users_ itself.
        for (ClientUser* user : std::set(self->users_)) user->clientRunning();
        return;
      case AVAHI_CLIENT_CONNECTING:
        // With AVAHI_CLIENT_NO_FAIL the client keeps waiting for the daemon and changes to running
        // by itself, so no new client is scheduled here.
        self->lose(avahiError(AVAHI_ERR_NO_DAEMON));
        return;
      case AVAHI_CLIENT_FAILURE:
        // The client cannot be freed inside its own callback: a new one is
        // made on the next turn of the loop.
        self->lose(avahiError(avahi_client_errno(client)));
        self->kickConnect(0);
        return;
    }
  }

  void lose(const DiscoveryError& why) {
    // Cleared before the users are told, so client() already returns null inside their clientLost.
    running_ = false;
    unavailable_ = why;
    for (ClientUser* user : std::set(users_)) user->clientLost(why);
  }

  void connect() {
    // The old client goes only here, in a timer callback and outside its own callback. By then
    // lose has made the users free their lookups on it.
    if (client_) {
      avahi_client_free(client_);
      client_ = nullptr;
    }
    int error = 0;
    AvahiClient* made =
        avahi_client_new(api_, AVAHI_CLIENT_NO_FAIL, &Context::onClientState, this, &error);
    if (made) {
      client_ = made;
      return;
    }
    // onClientState may have stored a pointer during the failed call, and that client no longer
    // exists.
    client_ = nullptr;
    lose(avahiError(error));
    kickConnect(clientRetryMs);
  }

  void kickConnect(unsigned ms) {
    const timeval tv = after(ms);
    api_->timeout_update(connectTimer_, &tv);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  const AvahiPoll* api_ = nullptr;
  AvahiTimeout* connectTimer_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  DiscoveryError unavailable_ = avahiError(AVAHI_ERR_NO_DAEMON);
  std::set<ClientUser*> users_;
  // Atomic because Lock reads it from any thread before it holds the poll lock.
  std::atomic<std::thread::id> pollThread_{};
};

// Keeps a list of services across restarts of the daemon. An entry stands for one service on one
// interface, and each change hands the full list to onResults_.
class AvahiBrowser final : public ServiceBrowser, ClientUser {
 public:
  AvahiBrowser(std::shared_ptr<Context> context, std::string type)
      : context_(std::move(context)), type_(std::move(type)) {}

  ~AvahiBrowser() override {
    // Taking the lock waits for a callback running on the poll thread; after the release below,
    // Avahi holds no pointer to this object any more.
    Context::Lock lock(*context_);
    context_->remove(this);
    releaseLookups();
    if (kick_) context_->api()->timeout_free(kick_);
  }

  void start(StateHandler onState, ResultsHandler onResults) override {
    Context::Lock lock(*context_);
    // kick_ doubles as the mark that start has run, so a second call is ignored.
    if (kick_ || !context_->api()) return;
    onState_ = std::move(onState);
    onResults_ = std::move(onResults);
    context_->add(this);
    // The first report comes from the poll thread, like every other.
    const timeval now = after(0);
    kick_ = context_->api()->timeout_new(context_->api(), &now, &AvahiBrowser::onKick, this);
  }

  void clientRunning() override {
    // Both onKick and the Context can get here for the same client; the test of browser_ keeps the
    // second call from opening another browser.
    if (failed_ || browser_ || !onState_) return;
    AvahiClient* client = context_->client();
    // Covers all interfaces and both address families, so one service can be announced several
    // times. The interface is part of Key, and the family goes into Entry::protocols.
    browser_ =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                  nullptr, AvahiLookupFlags(0), &AvahiBrowser::onBrowse, this);
    if (!browser_) {
      fail(context_->lastError());
      return;
    }
    // What was seen before the daemon went away stays until the new
    // browser has told all it knows.
    for (auto& [key, entry] : entries_) {
      entry.stale = true;
      entry.protocols.clear();
    }
    onState_(State::ready, std::nullopt);
  }

  void clientLost(const DiscoveryError& why) override {
    if (failed_ || !onState_) return;
    // Only the lookups go; entries_ stays, so the results already reported are not withdrawn while
    // the daemon is away.
    releaseLookups();
    onState_(State::waiting, why);
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string, int>;
  // Avahi gets the address of an Entry as callback data. That works because std::map does not move
  // its elements, and it requires release before an entry is erased.
  struct Entry {
    AvahiBrowser* owner = nullptr;
    BrowseResult result;
    std::set<AvahiProtocol> protocols;  // present while any family announces it
    AvahiServiceResolver* resolver = nullptr;
    AvahiTimeout* retry = nullptr;
    // Set when a new browser starts and cleared once that browser announces the service again.
    bool stale = false;
  };

  static void onKick(AvahiTimeout*, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    // If the client came up before this timer fired, the browser already exists and clientRunning
    // does nothing more.
    if (self->context_->client())
      self->clientRunning();
    else
      self->onState_(State::waiting, self->context_->unavailable());
  }

  static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        self->added(interface, protocol, name, type, domain);
        return;
      case AVAHI_BROWSER_REMOVE:
        self->removed(Key{name, type, domain, interface}, protocol);
        return;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        // The new browser has now told what it knows, so an entry that is still stale was not
        // announced again.
        self->dropStale();
        return;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
      case AVAHI_BROWSER_FAILURE:
        self->fail(self->context_->lastError());
        return;
    }
  }

  // Called once for each family. When IPv4 and then IPv6 announce a service on one interface, the
  // first call creates the entry, resolves it and reports; the second only adds its protocol.
  void added(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
             const char* domain) {
    const Key key{name, type, domain, interface};
    auto [it, isNew] = entries_.try_emplace(key);
    Entry& entry = it->second;
    if (isNew) {
      entry.owner = this;
      entry.result.endpoint = {name, type, domain, interface, interfaceName(interface)};
    }
    entry.protocols.insert(protocol);
    entry.stale = false;
    if (!entry.resolver) resolve(entry, protocol);
    // This report goes out before the TXT record is known; onResolve reports again once it
    // arrives.
    if (isNew) report();
  }

  // An entry announced over IPv4 and IPv6 survives the removal of one of them; only the loss of
  // the last family erases it and reports.
  void removed(const Key& key, AvahiProtocol protocol) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.protocols.erase(protocol);
    if (!it->second.protocols.empty()) return;
    release(it->second);
    entries_.erase(it);
    report();
  }

  void dropStale() {
    bool dropped = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->second.stale) {
        ++it;
        continue;
      }
      // Frees the resolver and the timer first, since both carry the address of the entry about to
      // be erased.
      release(it->second);
      it = entries_.erase(it);
      dropped = true;
    }
    if (dropped) report();
  }

  // The resolver stays open: it answers again whenever the TXT record changes.
  void resolve(Entry& entry, AvahiProtocol protocol) {
    const ServiceEndpoint& e = entry.result.endpoint;
    entry.resolver =
        avahi_service_resolver_new(context_->client(), e.interfaceIndex, protocol, e.name.c_str(),
                                   e.type.c_str(), e.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                   AvahiLookupFlags(0), &AvahiBrowser::onResolve, &entry);
    if (!entry.resolver) retryResolve(entry);
  }

  static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* data) {
    auto& entry = *static_cast<Entry*>(data);
    if (event != AVAHI_RESOLVER_FOUND) {
      // Avahi lets a resolver be freed from its own callback. Clearing the pointer is what allows
      // onRetry, or a new announcement, to resolve again.
      avahi_service_resolver_free(entry.resolver);
      entry.resolver = nullptr;
      entry.owner->retryResolve(entry);
      return;
    }
    TxtRecord record = txtRecord(txt);
    // An answer with the same TXT record would repeat the last list, so it is dropped.
    if (entry.result.txt == record) return;
    entry.result.txt = std::move(record);
    entry.owner->report();
  }

  // The timer fires once for each time it is set. It is kept afterwards and set again here, so an
  // entry has at most one.
  void retryResolve(Entry& entry) {
    const timeval tv = after(resolveRetryMs);
    if (entry.retry)
      context_->api()->timeout_update(entry.retry, &tv);
    else
      entry.retry = context_->api()->timeout_new(context_->api(), &tv, &onRetry, &entry);
  }

  static void onRetry(AvahiTimeout*, void* data) {
    auto& entry = *static_cast<Entry*>(data);
    // A new announcement may have opened a resolver since the timer was set, and a missing client
    // or browser leaves nothing to resolve with.
    if (entry.resolver || !entry.owner->context_->client() || !entry.owner->browser_) return;
    // The set is not empty here: a retry timer exists only after added has put a protocol in,
    // losing the client frees the timer, and losing the last protocol erases the entry. The family
    // may differ from the one tried before.
    entry.owner->resolve(entry, *entry.protocols.begin());
  }

  // This state is final: failed_ makes clientRunning and clientLost return at once, so a later
  // client does not revive the browser.
  void fail(const DiscoveryError& why) {
    failed_ = true;
    releaseLookups();
    onState_(State::failed, why);
  }

  // Sends the whole list rather than the change, in key order: name, type, domain, interface.
  void report() {
    std::vector<BrowseResult> results;
    results.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) results.push_back(entry.result);
    onResults_(results);
  }

  // Clearing the pointers makes a second call harmless, as happens when the client is lost and the
  // browser is destroyed later.
  void release(Entry& entry) {
    if (entry.resolver) avahi_service_resolver_free(entry.resolver);
    if (entry.retry) context_->api()->timeout_free(entry.retry);
    entry.resolver = nullptr;
    entry.retry = nullptr;
  }

  // Frees every object of the client (which frees them itself when it goes,
  // so none may be left behind to be freed twice).
  void releaseLookups() {
    for (auto& [key, entry] : entries_) release(entry);
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }

  // Shared, so the poll thread outlives the discovery object for as long as a browser or
  // connection remains.
  const std::shared_ptr<Context> context_;
  const std::string type_;
  StateHandler onState_;
  ResultsHandler onResults_;
  AvahiTimeout* kick_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  bool failed_ = false;
  std::map<Key, Entry> entries_;
};

// Resolves the endpoint afresh (the daemon answers from its cache) and
// proves the address with a TCP connection.
class AvahiConnection final : public ServiceConnection, ClientUser {
 public:
  AvahiConnection(std::shared_ptr<Context> context, ServiceEndpoint endpoint, Duration timeout)
      : context_(std::move(context)), endpoint_(std::move(endpoint)), timeout_(timeout) {}

  ~AvahiConnection() override {
    Context::Lock lock(*context_);
    context_->remove(this);
    release();
    if (kick_) context_->api()->timeout_free(kick_);
  }

  void start(Handler handler) override {
    Context::Lock lock(*context_);
    // A connection can be started once; a new attempt needs a new object.
    if (kick_ || !context_->api()) return;
    handler_ = std::move(handler);
    context_->add(this);
    const timeval now = after(0);
    kick_ = context_->api()->timeout_new(context_->api(), &now, &AvahiConnection::onKick, this);
  }

  void cancel() override {
    Context::Lock lock(*context_);
    // A connection that was never started has no kick_ and gets no cancelled report. One that is
    // waiting or ready can still be cancelled.
    if (!kick_ || state_ == State::failed || state_ == State::cancelled) return;
    release();
    state_ = State::cancelled;
    const timeval now = after(0);
    // Uses the start timer again, so the handler hears of the cancelling from the poll thread and
    // not from inside this call.
    context_->api()->timeout_update(kick_, &now);
  }

  // A waiting connection does not resume when the client returns, because begin runs only from the
  // setup state.
  void clientRunning() override {}
  void clientLost(const DiscoveryError& why) override {
    // Once the address is resolved, the TCP connection no longer needs the daemon, so losing the
    // client matters only while the resolver is open.
    if (resolver_) end(State::waiting, why);
  }

 private:
  static void onKick(AvahiTimeout*, void* data) {
    auto* self = static_cast<AvahiConnection*>(data);
    // The timer has two uses, told apart by the state: the first step after start, and the report
    // after cancel. If cancel comes before the first firing, only cancelled is reported.
    if (self->state_ == State::cancelled) {
      self->handler_({State::cancelled, std::nullopt, std::nullopt});
      return;
    }
    if (self->state_ != State::setup) return;
    self->begin();
  }

  void begin() {
    report(State::preparing);
    AvahiClient* client = context_->client();
    if (!client) {
      end(State::waiting, context_->unavailable());
      return;
    }
    resolver_ = avahi_service_resolver_new(client, endpoint_.interfaceIndex, AVAHI_PROTO_UNSPEC,
                                           endpoint_.name.c_str(), endpoint_.type.c_str(),
                                           endpoint_.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), &AvahiConnection::onResolve, this);
    if (!resolver_) {
      end(State::failed, context_->lastError());
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    // One deadline covers resolving and connecting together: with a timeout of 10 s, 4 s spent on
    // resolving leave 6 s for the connection. A negative timeout becomes 0 and so is due at once.
    const timeval tv = after(static_cast<unsigned>(std::max<long long>(ms, 0)));
    deadline_ = context_->api()->timeout_new(context_->api(), &tv, &onDeadline, this);
  }

  static void onResolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                        AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiConnection*>(data);
    // The first answer settles the matter, good or bad, so the resolver is closed before anything
    // else happens.
    avahi_service_resolver_free(self->resolver_);
    self->resolver_ = nullptr;
    if (event != AVAHI_RESOLVER_FOUND || !address) {
      // Nothing answered for the service (yet): it may come back.
      self->end(State::waiting, self->context_->lastError());
      return;
    }
    self->connectTo(*address, port, interface);
  }

  void connectTo(const AvahiAddress& address, uint16_t port, AvahiIfIndex interface) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.proto == AVAHI_PROTO_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      // Avahi gives the IPv4 address in network byte order already, but the port in host order, so
      // only the port is converted.
      v4->sin_addr.s_addr = address.data.ipv4.address;
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      std::memcpy(&v6->sin6_addr, address.data.ipv6.address, sizeof v6->sin6_addr);
      // A link-local address means nothing without its interface.
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) v6->sin6_scope_id = interface;
      length = sizeof *v6;
    }
    // Non-blocking, because a connect that blocked the poll thread would hold up every browser and
    // connection that shares it.
    fd_.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) {
      end(State::failed, posixError(errno));
      return;
    }
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) {
      connected();
      return;
    }
    // EINPROGRESS is the normal case: the attempt goes on in the background, and the watch below
    // reports its end.
    if (errno != EINPROGRESS) {
      endWithErrno(errno);
      return;
    }
    watch_ = context_->api()->watch_new(context_->api(), fd_.get(), AVAHI_WATCH_OUT,
                                        &AvahiConnection::onWritable, this);
  }

  static void onWritable(AvahiWatch*, int, AvahiWatchEvent, void* data) {
    auto* self = static_cast<AvahiConnection*>(data);
    int error = 0;
    socklen_t size = sizeof error;
    // The socket turns writable on failure as well as on success; SO_ERROR tells which. If even
    // that query fails, its own errno is used.
    if (::getsockopt(self->fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0)
      self->connected();
    else
      self->endWithErrno(error);
  }

  static void onDeadline(AvahiTimeout*, void* data) {
    // Reported as waiting and not as failed, like the other errors that may pass. The release in
    // end also closes a half-open socket.
    static_cast<AvahiConnection*>(data)->end(State::waiting, posixError(ETIMEDOUT));
  }

  // Frees what served the attempt but keeps fd_, so the TCP connection stays open until cancel or
  // destruction. watch_ is null here if connect succeeded at once.
  void connected() {
    if (watch_) context_->api()->watch_free(watch_);
    watch_ = nullptr;
    if (deadline_) context_->api()->timeout_free(deadline_);
    deadline_ = nullptr;
    state_ = State::ready;
    handler_({State::ready, std::nullopt, peerText()});
  }

  // Gives the address without the port. An IPv6 address with a scope gets its interface added, for
  // example "fe80::1%eth0".
  std::optional<std::string> peerText() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
      return std::string(text);
    }
    if (peer.ss_family != AF_INET6) return std::nullopt;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
    std::string result(text);
    if (v6->sin6_scope_id != 0) result += "%" + interfaceName(static_cast<int>(v6->sin6_scope_id));
    return result;
  }

  void endWithErrno(int error) {
    // These errors can go away by themselves, as when the service is not listening yet or the
    // network is down, so they lead to waiting; other errors count as failed.
    const bool notYet = error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH ||
                        error == EHOSTUNREACH;
    end(notYet ? State::waiting : State::failed, posixError(error));
  }

  // Resources and state are settled before the handler runs, so a handler that calls cancel finds
  // the new state and nothing left to free.
  void end(State state, const DiscoveryError& error) {
    release();
    state_ = state;
    handler_({state, error, std::nullopt});
  }

  void report(State state) {
    state_ = state;
    handler_({state, std::nullopt, std::nullopt});
  }

  void release() {
    if (resolver_) avahi_service_resolver_free(resolver_);
    resolver_ = nullptr;
    // The watch goes before the descriptor is closed below, so the poll does not watch a closed
    // descriptor, or a new one that got the same number.
    if (watch_) context_->api()->watch_free(watch_);
    watch_ = nullptr;
    if (deadline_) context_->api()->timeout_free(deadline_);
    deadline_ = nullptr;
    fd_.reset();
  }

  const std::shared_ptr<Context> context_;
  const ServiceEndpoint endpoint_;
  const Duration timeout_;
  Handler handler_;
  State state_ = State::setup;
  AvahiTimeout* kick_ = nullptr;
  AvahiServiceResolver* resolver_ = nullptr;
  AvahiWatch* watch_ = nullptr;
  AvahiTimeout* deadline_ = nullptr;
  UniqueFd fd_;
};

class AvahiDiscovery final : public ServiceDiscovery {
 public:
  std::unique_ptr<ServiceBrowser> browser(const std::string& type) override {
    return std::make_unique<AvahiBrowser>(context_, type);
  }
  std::unique_ptr<ServiceConnection> connection(const ServiceEndpoint& endpoint,
                                                Duration timeout) override {
    return std::make_unique<AvahiConnection>(context_, endpoint, timeout);
  }

 private:
  // One poll thread and one client serve all browsers and connections made here.
  std::shared_ptr<Context> context_ = std::make_shared<Context>();
};

}  // namespace

std::unique_ptr<ServiceDiscovery> makeAvahiDiscovery() {
  return std::make_unique<AvahiDiscovery>();
}

}  // namespace trov
